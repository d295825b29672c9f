// Whether the tests run under qemu-user, as a cross build's do, where a few rows allow for what the
// emulator cannot do, each saying so.
#ifndef KELVANE_TESTS_EMULATED_H
#define KELVANE_TESTS_EMULATED_H

#ifdef KELVANE_EMULATED
constexpr bool EMULATED = true;
#else
constexpr bool EMULATED = false;
#endif

#endif
