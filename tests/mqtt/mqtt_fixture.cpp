// The bridge's test fixture: a real broker, a recording client, the bridge as a process.
#include "mqtt_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <mosquitto.h>

#include "child_support.h"

namespace {

const auto PATIENCE = std::chrono::seconds(20);

sockaddr_in loopback(int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

bool takes_connections(int port)
{
    int s = connected_socket(port);
    if (s >= 0)
        close(s);
    return s >= 0;
}

// Standard error the file err, or the descriptor err_fd where one is given.
pid_t spawn(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
            const std::string &folder, const std::string &out, const std::string &err, int err_fd = -1)
{
    // Everything that allocates is done before the fork, so the child has only system calls left
    // to make. argv and envp point into argtext and envtext, which must therefore live until
    // execve.
    std::vector<std::string> argtext = args, envtext = child_environment(env);
    std::vector<char *> argv = exec_pointers(argtext), envp = exec_pointers(envtext);
    // Output is truncated for each run but standard error is appended to, so a broker started
    // again keeps the messages of its earlier run.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The copy gets a number of 3 or more, so the child's dup2 onto 0 and 1 cannot overwrite it,
    // and closing it below leaves the caller's err_fd open.
    int e = err_fd >= 0 ? fcntl(err_fd, F_DUPFD_CLOEXEC, 3)
                        : open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork_tied();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        // dup2 clears close-on-exec on the new descriptor: 0, 1 and 2 survive execve while o and e
        // close by themselves. A failure here ends the child with 126, one of execve with 127, and
        // bridge_run::wait() returns these like any other exit code.
        if (in < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(folder.c_str()) != 0)
            _exit(126);
        // execve does not search PATH, so args[0] must be a path; a relative one is resolved in
        // folder, because chdir has already happened.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(o);
    close(e);
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    return pid;
}

}  // namespace

// The kernel's choice for a socket bound to port 0.
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // getsockname replaces the 0 in a with the port the kernel picked at bind.
    if (s < 0 || bind(s, (sockaddr *)&a, sizeof a) != 0 || getsockname(s, (sockaddr *)&a, &len) != 0)
        throw std::runtime_error(std::string("no free port: ") + strerror(errno));
    close(s);
    return ntohs(a.sin_port);
}

int connected_socket(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    // The descriptor is closed on failure, so -1 leaves nothing to clean up; on success the caller
    // owns it.
    if (s >= 0 && connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        s = -1;
    }
    return s;
}

int listening_socket(int port, int *bound, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    int on = 1;
    // Set before bind, where it takes effect: a fixed port can then be bound again while old
    // connections on it are still in TIME_WAIT.
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (sockaddr *)&a, &len) != 0)
        throw std::runtime_error(std::string("no listening socket: ") + strerror(errno));
    *bound = ntohs(a.sin_port);
    return fd;
}

std::string words_once(const std::vector<cm17a_event> &events, std::string *violations)
{
    std::string s;
    std::vector<uint16_t> w = frame_words(events);
    // Steps by pairs: 6000 6000 6010 6010 gives "6000 6010" and no violation. With an odd number
    // of words the last one has no partner and is reported, and so is a pair whose halves differ;
    // the first half is what goes into the text.
    for (size_t n = 0; n < w.size(); n += 2) {
        char text[8];
        snprintf(text, sizeof text, "%04X", w[n]);
        s += (s.empty() ? "" : " ") + std::string(text);
        if (n + 1 >= w.size() || w[n + 1] != w[n])
            *violations += "a frame not sent twice; ";
    }
    for (const cm17a_event &e : events)
        if (e.kind == cm17a_event::VIOLATION)
            *violations += e.what + "; ";
    return s;
}


std::map<std::string, std::string> fake_tty_settings(const std::string &device, const std::string &log)
{
    // The device path is given under two names, which must agree. The ASan option lets a sanitized
    // build start although LD_PRELOAD puts another library ahead of the ASan runtime.
    return { { "KELVANE_CLOCK", "real" }, { "KELVANE_COM1", device }, { "LD_PRELOAD", FAKE_TTY_LIB },
             { "FAKE_TTY_PATH", device }, { "FAKE_TTY_LOG", log }, { "ASAN_OPTIONS", "verify_asan_link_order=0" } };
}

size_t peak_rss_kib(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    // The 6 skips "VmHWM:"; stoul then passes over the blanks and stops before the unit. A process
    // that has ended but is not yet reaped has no such line, which gives 0.
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    // The search resumes one character further on, so overlapping matches count: "aa" is in "aaa"
    // twice.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

test_broker::test_broker(const std::string &folder, bool persistent) : folder_(folder), port_(free_port())
{
    // Only the configuration is written here; start() runs the broker. The port is fixed in it, so
    // clients find a restarted broker at the same address. "user root" matters when the tests run
    // as root: mosquitto would otherwise change to an unprivileged user, who cannot write in a
    // folder that belongs to root alone.
    write_file(folder_ + "/mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n"
                                            "allow_anonymous true\n"
                                            "persistence " + (persistent ? "true" : "false") + "\n"
                                            "persistence_location " + folder_ + "/\n"
                                            "log_dest stderr\n"
                                            // a flood of the tests' reaches the bridge whole, however slow the build
                                            "max_queued_messages 100000\n"
                                            // each message passed on as it comes, as the README advises
                                            "set_tcp_nodelay true\n"
                                            "user root\n");
}

test_broker::~test_broker()
{
    stop();
}

void test_broker::start()
{
    pid_ = spawn({ "/usr/sbin/mosquitto", "-c", folder_ + "/mosquitto.conf" }, {}, folder_,
                 folder_ + "/mosquitto.out", folder_ + "/mosquitto.err");
    // A broker that exits early, say over a bad configuration, is noticed by waitpid and reported
    // with its standard error at once, not after the full 20 s.
    for (auto until = std::chrono::steady_clock::now() + PATIENCE; !takes_connections(port_);) {
        if (std::chrono::steady_clock::now() > until || waitpid(pid_, nullptr, WNOHANG) == pid_)
            throw std::runtime_error("mosquitto did not start: " + read_file(folder_ + "/mosquitto.err"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void test_broker::stop()
{
    // Makes a second call harmless, as when a test stops the broker and the destructor follows. It
    // also keeps -1 from reaching kill, where it would mean every process that may be signalled.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Once the broker is reaped it has written its persistent state and given up the port, so
    // start() may follow directly.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

test_client::test_client(int port, const std::vector<std::string> &topics, const broker_login *login)
    : topics_(topics)
{
    mosquitto_lib_init();
    // With no client id the session has to be a clean one. The last argument comes back as obj in
    // the callbacks, which are static.
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    // A publication goes out at once, not held back until the broker acknowledges an earlier packet.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    if (login && (mosquitto_tls_set(mosq_, login->ca_file.c_str(), nullptr, nullptr, nullptr, nullptr) != 0 ||
                  mosquitto_username_pw_set(mosq_, login->user.c_str(), login->password.c_str()) != 0))
        throw std::runtime_error("the test client cannot take its login");
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(mosq_) != 0)
        throw std::runtime_error("the test client cannot connect");
    // The connection is completed on the network thread, so the constructor waits until on_connect
    // has sent the subscriptions.
    for (auto until = std::chrono::steady_clock::now() + PATIENCE;;) {
        {
            std::lock_guard<std::mutex> held(lock_);
            if (subscribed_)
                break;
        }
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("the test client did not subscribe");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

test_client::~test_client()
{
    // The order matters: outstanding publications first, then the disconnect, which lets the
    // network thread finish, then loop_stop, which joins it without force. Only then can the
    // client and the members its callbacks use go away.
    wait_delivered();
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void test_client::on_connect(mosquitto *m, void *obj, int)
{
    test_client *c = (test_client *)obj;
    int mid = 0;
    // This runs after a reconnection too, and has to: a clean session leaves no subscriptions at
    // the broker.
    for (const std::string &t : c->topics_)
        mosquitto_subscribe(m, &mid, t.c_str(), 1);
    // The broker answers subscriptions in order: a message published after the last is delivered.
    std::lock_guard<std::mutex> held(c->lock_);
    c->subscribed_ = true;
    c->connected_ = true;
}

void test_client::on_disconnect(mosquitto *, void *obj, int)
{
    test_client *c = (test_client *)obj;
    std::lock_guard<std::mutex> held(c->lock_);
    c->connected_ = false;
    // Wakes wait_delivered(), which would otherwise sit out its time for acknowledgements that
    // cannot come.
    c->delivered_cv_.notify_all();
}

void test_client::on_publish(mosquitto *, void *obj, int)
{
    test_client *c = (test_client *)obj;
    std::lock_guard<std::mutex> held(c->lock_);
    c->delivered_++;
    c->delivered_cv_.notify_all();
}

void test_client::on_message(mosquitto *, void *obj, const mosquitto_message *m)
{
    test_client *c = (test_client *)obj;
    std::lock_guard<std::mutex> held(c->lock_);
    c->messages_.push_back({ m->topic, std::string((const char *)m->payload, (size_t)m->payloadlen), m->retain,
                             std::chrono::steady_clock::now() });
}

bool test_client::wait_delivered()
{
    std::unique_lock<std::mutex> held(lock_);
    // A lost connection ends the wait but is no success: with 3 published and 2 delivered the
    // result is false.
    return delivered_cv_.wait_for(held, PATIENCE, [&] { return delivered_ == published_ || !connected_; }) &&
           delivered_ == published_;
}

void test_client::publish(const std::string &topic, const std::string &payload, int qos, bool retain)
{
    {
        std::lock_guard<std::mutex> held(lock_);
        // Counted before the call, because on_publish may run on the network thread before
        // mosquitto_publish returns, and delivered_ would then be ahead of published_. The lock is
        // let go first, as on_publish takes it too.
        published_++;
    }
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), (int)payload.size(), payload.data(), qos, retain) !=
        MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> held(lock_);
        // Taken back, or wait_delivered() would wait for a publication that was never accepted.
        published_--;
        throw std::runtime_error("cannot publish on " + topic);
    }
}

std::vector<received> test_client::messages()
{
    std::lock_guard<std::mutex> held(lock_);
    return messages_;
}

std::vector<std::string> test_client::payloads(const std::string &topic)
{
    std::vector<std::string> p;
    for (const received &m : messages())
        if (m.topic == topic)
            p.push_back(m.payload);
    return p;
}

bool test_client::wait_for(const std::function<bool(const std::vector<received> &)> &done)
{
    for (auto until = std::chrono::steady_clock::now() + PATIENCE;;) {
        // done gets a copy and runs with lock_ free, so it may itself call payloads() or last().
        // It is tried before the clock is looked at, hence at least once.
        if (done(messages()))
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool test_client::last(const std::string &topic, std::string *payload)
{
    std::lock_guard<std::mutex> held(lock_);
    // Searched from the newest back; *payload is left as it was when nothing matches.
    for (auto m = messages_.rbegin(); m != messages_.rend(); ++m)
        if (m->topic == topic) {
            *payload = m->payload;
            return true;
        }
    return false;
}

bridge_run::bridge_run(const std::string &program, const std::string &folder, const std::vector<std::string> &args,
                       const std::map<std::string, std::string> &env, const std::string &name, int err_fd)
    : err_(folder + "/" + name + ".err")
{
    std::vector<std::string> argv = { program };
    argv.insert(argv.end(), args.begin(), args.end());
    // spawn() appends to this file, so the lines of an earlier run of the same name would be
    // counted by log_count().
    unlink(err_.c_str());
    pid_ = spawn(argv, env, folder, folder + "/" + name + ".out", err_, err_fd);
}

bridge_run::~bridge_run()
{
    // status_ is -1 until wait() has reaped the process; after that the pid may belong to another
    // process and must not be killed.
    if (status_ == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void bridge_run::signal(int sig)
{
    kill(pid_, sig);
}

int bridge_run::wait()
{
    // The process can be reaped only once, so the result is kept and later calls return it
    // immediately.
    if (status_ == -1) {
        int st;
        auto until = std::chrono::steady_clock::now() + PATIENCE;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A run killed here for taking over 20 s gives 128 + 9 = 137, the same as one killed by
        // SIGKILL from elsewhere.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
}

std::string bridge_run::err() const
{
    return read_file(err_);
}

size_t bridge_run::log_count(const std::string &text) const
{
    return occurrences(err(), text);
}

bool bridge_run::wait_for_log(const std::string &text, size_t count) const
{
    // The whole file is read again on each round, and matches are counted, not lines: two on one
    // line make 2. The end of the process does not cut the wait short.
    for (auto until = std::chrono::steady_clock::now() + PATIENCE; log_count(text) < count;) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

test_folder::test_folder()
{
    // mkdtemp writes the name it chose over the X's, so this must be a writable array.
    char dir[] = "/tmp/kelvane-mqtt-test-XXXXXX";
    if (!mkdtemp(dir))
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    // Set before the mkdir calls, since path() builds on it.
    dir_ = dir;
    mkdir(path("home").c_str(), 0755);
    mkdir(path("config").c_str(), 0755);
}

test_folder::~test_folder()
{
    // Taking an error_code, remove_all reports failure without throwing, which in a destructor
    // would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::map<std::string, std::string> test_folder::env(const std::map<std::string, std::string> &settings) const
{
    std::map<std::string, std::string> e = { { "HOME", path("home") }, { "XDG_CONFIG_HOME", path("config") } };
    // Assigned, not inserted, so a test's own HOME or XDG_CONFIG_HOME replaces the folder's.
    for (const auto &kv : settings)
        e[kv.first] = kv.second;
    return e;
}
