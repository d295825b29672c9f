// The tick check, linked into a program with the PC model: the allocator, the stdio functions and
// pthread_mutex_lock end the process with a message on standard error when they are called while a
// model handles a tick (pc_in_tick()), and otherwise do what they always do. It learns of the models by
// standing in front of pc_bring_up and pc_shut_down (the link's --wrap, tests/host/CMakeLists.txt).
#undef _FORTIFY_SOURCE      // the stand-ins are the functions themselves, not the inline checked forms
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/host/pc/pc_model.h"

// The functions as the linker names them: the model's own (__real_) and the stand-ins (__wrap_).
MACHINE *real_bring_up(pc_config config, std::string *error)
    __asm__("__real__Z11pc_bring_up9pc_configPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
MACHINE *checked_bring_up(pc_config config, std::string *error)
    __asm__("__wrap__Z11pc_bring_up9pc_configPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
bool real_shut_down(MACHINE *pc) __asm__("__real__Z12pc_shut_downP9machine_t");
bool checked_shut_down(MACHINE *pc) __asm__("__wrap__Z12pc_shut_downP9machine_t");

namespace {

// The models that are up; the allocator is reached from every thread, so the list holds atomics.
const int MODELS = 8;
std::atomic<MACHINE *> models[MODELS];

bool in_tick()
{
    for (std::atomic<MACHINE *> &m : models)
        if (MACHINE *pc = m.load(); pc && pc_in_tick(pc))
            return true;
    return false;
}

void check(const char *function)
{
    if (!in_tick())
        return;
    const char *parts[] = { "kelvane: tick check: ", function, "() called while a tick is handled\n" };
    for (const char *p : parts)
        if (write(STDERR_FILENO, p, strlen(p)) < 0)
            break;
    abort();
}

// The C library's function of that name, which this file stands in front of.
template <typename F> F *next(F *&found, const char *name)
{
    if (!found)
        found = (F *)dlsym(RTLD_NEXT, name);
    return found;
}

}  // namespace

MACHINE *checked_bring_up(pc_config config, std::string *error)
{
    MACHINE *pc = real_bring_up(std::move(config), error);
    for (std::atomic<MACHINE *> &m : models) {
        MACHINE *none = nullptr;
        if (pc && m.compare_exchange_strong(none, pc))
            return pc;
    }
    if (pc)
        abort();    // more models at once than the check has room for
    return pc;
}

bool checked_shut_down(MACHINE *pc)
{
    for (std::atomic<MACHINE *> &m : models) {
        MACHINE *found = pc;
        m.compare_exchange_strong(found, nullptr);
    }
    return real_shut_down(pc);
}

// Each stand-in checks, then calls the C library's own function.
#define PASS_ON(name, ...)                                      \
    check(#name);                                               \
    static decltype(name) *found_##name;                        \
    return next(found_##name, #name)(__VA_ARGS__)

// A variadic stand-in passes its arguments on to the C library's function that takes a va_list.
#define PASS_ON_VA(name, vname, last, ...)                      \
    check(#name);                                               \
    static decltype(vname) *found_##vname;                      \
    va_list args;                                               \
    va_start(args, last);                                       \
    int n = next(found_##vname, #vname)(__VA_ARGS__, args);     \
    va_end(args);                                               \
    return n

extern "C" {

// The allocator: under AddressSanitizer its own, whose hooks see every allocation and release;
// otherwise glibc's, which the program's malloc and free stand in front of.
#ifdef __SANITIZE_ADDRESS__
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void *, size_t),
                                              void (*on_free)(const volatile void *));

__attribute__((constructor)) static void hook_allocator(void)
{
    __sanitizer_install_malloc_and_free_hooks([](const volatile void *, size_t) { check("malloc"); },
                                              [](const volatile void *) { check("free"); });
}
#else
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);

void *malloc(size_t size)
{
    check("malloc");
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    check("calloc");
    return __libc_calloc(count, size);
}

void *realloc(void *p, size_t size)
{
    check("realloc");
    return __libc_realloc(p, size);
}

void free(void *p)
{
    check("free");
    __libc_free(p);
}
#endif

int pthread_mutex_lock(pthread_mutex_t *mutex) { PASS_ON(pthread_mutex_lock, mutex); }

int fputc(int c, FILE *f) { PASS_ON(fputc, c, f); }
int putc(int c, FILE *f) { PASS_ON(putc, c, f); }
int putchar(int c) { PASS_ON(putchar, c); }
int fputs(const char *s, FILE *f) { PASS_ON(fputs, s, f); }
int puts(const char *s) { PASS_ON(puts, s); }
size_t fwrite(const void *p, size_t size, size_t count, FILE *f) { PASS_ON(fwrite, p, size, count, f); }
int fflush(FILE *f) { PASS_ON(fflush, f); }
FILE *fopen(const char *path, const char *mode) { PASS_ON(fopen, path, mode); }
int fclose(FILE *f) { PASS_ON(fclose, f); }
void perror(const char *s) { PASS_ON(perror, s); }
int vprintf(const char *format, va_list args) { PASS_ON(vprintf, format, args); }
int vfprintf(FILE *f, const char *format, va_list args) { PASS_ON(vfprintf, f, format, args); }
int vsnprintf(char *s, size_t size, const char *format, va_list args) { PASS_ON(vsnprintf, s, size, format, args); }
int printf(const char *format, ...) { PASS_ON_VA(printf, vprintf, format, format); }
int fprintf(FILE *f, const char *format, ...) { PASS_ON_VA(fprintf, vfprintf, format, f, format); }
int snprintf(char *s, size_t size, const char *format, ...)
{
    PASS_ON_VA(snprintf, vsnprintf, format, s, size, format);
}

// What _FORTIFY_SOURCE makes of the formatted ones.
int __vprintf_chk(int flag, const char *format, va_list args);
int __vfprintf_chk(FILE *f, int flag, const char *format, va_list args);
int __vsnprintf_chk(char *s, size_t size, int flag, size_t room, const char *format, va_list args);

int __printf_chk(int flag, const char *format, ...) { PASS_ON_VA(__printf_chk, __vprintf_chk, format, flag, format); }
int __fprintf_chk(FILE *f, int flag, const char *format, ...)
{
    PASS_ON_VA(__fprintf_chk, __vfprintf_chk, format, f, flag, format);
}
int __snprintf_chk(char *s, size_t size, int flag, size_t room, const char *format, ...)
{
    PASS_ON_VA(__snprintf_chk, __vsnprintf_chk, format, s, size, flag, room, format);
}
int __vprintf_chk(int flag, const char *format, va_list args) { PASS_ON(__vprintf_chk, flag, format, args); }
int __vfprintf_chk(FILE *f, int flag, const char *format, va_list args)
{
    PASS_ON(__vfprintf_chk, f, flag, format, args);
}
int __vsnprintf_chk(char *s, size_t size, int flag, size_t room, const char *format, va_list args)
{
    PASS_ON(__vsnprintf_chk, s, size, flag, room, format, args);
}

}  // extern "C"
