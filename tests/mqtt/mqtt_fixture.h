// What the bridge's tests and benchmark share: a real mosquitto broker on 127.0.0.1 with a free port
// and a configuration of its own, a client of it that records every message, and the bridge run as a
// process in a folder of its own.
#ifndef KELVANE_TESTS_MQTT_FIXTURE_H
#define KELVANE_TESTS_MQTT_FIXTURE_H

#include <string.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "child_support.h"
#include "fake_tty_journal.h"
#include "harness.h"

struct mosquitto;

// A port that nothing listens on now.
int free_port();

// A socket connected to port on 127.0.0.1; -1 when nothing there takes the connection.
int connected_socket(int port);

// A socket that listens on 127.0.0.1 at port (0: a free one), *bound getting the port, with room for
// backlog connections that are not taken (and one more); throws when there is none.
int listening_socket(int port, int *bound, int backlog = 8);

// How many times part is in text.
size_t occurrences(const std::string &text, const std::string &part);

// The words of a trace's frames, each frame once, as "6000 6010": the frames come in pairs; a frame
// not sent twice and the transmitter's violations are added to *violations.
std::string words_once(const std::vector<cm17a_event> &events, std::string *violations);

// The settings that put a run on the fake serial device at path, on the real clock, with the
// interposer's journal in log.
std::map<std::string, std::string> fake_tty_settings(const std::string &device, const std::string &log);

// The largest resident set a running process has had, in KiB (VmHWM); 0 when it cannot be read.
size_t peak_rss_kib(pid_t pid);

// The broker, with persistence in folder, so that a session outlives a restart; without it when not
// persistent, so that a restart forgets every session and retained message.
class test_broker {
public:
    explicit test_broker(const std::string &folder, bool persistent = true);
    ~test_broker();
    void start();           // on the same port each time; returns once it takes connections
    void stop();            // SIGTERM by its pid, and waits for it
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

private:
    std::string folder_;
    int port_;
    pid_t pid_ = -1;
};

struct received {
    std::string topic, payload;
    bool retained;
    std::chrono::steady_clock::time_point at;
};

// What a client needs of a broker that takes TLS and a login only: the CA's certificate, a user and
// its password; none of them empty.
struct broker_login {
    std::string ca_file, user, password;
};

// A client that subscribes to topics (QoS 1) and records what comes, in order.
class test_client {
public:
    test_client(int port, const std::vector<std::string> &topics, const broker_login *login = nullptr);
    ~test_client();
    void publish(const std::string &topic, const std::string &payload, int qos = 1, bool retain = false);
    // Waits up to 20 s until the broker has what was published (QoS 1) or it has left (QoS 0), or the
    // client is disconnected; the client ends so.
    bool wait_delivered();
    std::vector<received> messages();
    // The payloads that came on topic, in order.
    std::vector<std::string> payloads(const std::string &topic);
    // Waits up to 20 s until done holds for the messages; false if it never did.
    bool wait_for(const std::function<bool(const std::vector<received> &)> &done);
    // The last payload on topic; none when nothing came.
    bool last(const std::string &topic, std::string *payload);

private:
    static void on_message(mosquitto *, void *obj, const struct mosquitto_message *m);
    static void on_connect(mosquitto *, void *obj, int rc);
    static void on_disconnect(mosquitto *, void *obj, int rc);
    static void on_publish(mosquitto *, void *obj, int mid);
    mosquitto *mosq_;
    std::vector<std::string> topics_;
    std::mutex lock_;
    std::vector<received> messages_;
    bool subscribed_ = false;
    bool connected_ = false;
    size_t published_ = 0, delivered_ = 0;   // publications asked for; those the broker has (QoS 1) or that left (QoS 0)
    std::condition_variable delivered_cv_;
};

// The bridge, or another program, as a process standing in folder, its standard output and error in
// folder/name.out and folder/name.err, or its standard error err_fd where one is given.
class bridge_run {
public:
    bridge_run(const std::string &program, const std::string &folder, const std::vector<std::string> &args,
               const std::map<std::string, std::string> &env, const std::string &name = "bridge", int err_fd = -1);
    ~bridge_run();
    void signal(int sig);
    // Waits for the end: the exit code, or 128 + the signal that ended it.
    int wait();
    std::string err() const;
    // Waits up to 20 s until standard error holds count lines with text; false if it never did.
    bool wait_for_log(const std::string &text, size_t count = 1) const;
    size_t log_count(const std::string &text) const;
    pid_t pid() const { return pid_; }

private:
    std::string err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A folder of its own under /tmp, removed at the end, with home and config folders for the runs.
class test_folder {
public:
    test_folder();
    ~test_folder();
    std::string path(const std::string &name = "") const { return name.empty() ? dir_ : dir_ + "/" + name; }
    // The environment of a run in it: HOME and XDG_CONFIG_HOME in it, then settings.
    std::map<std::string, std::string> env(const std::map<std::string, std::string> &settings) const;

private:
    std::string dir_;
};

// A test of the bridge: a folder with house_def as its house.def, a broker of its own, a client that
// hears topics, and a place for the bridge; skipped, saying why, where mosquitto is not installed.
class broker_test : public ::testing::Test {
protected:
    broker_test(const char *house_def, std::vector<std::string> topics)
        : house_def_(house_def), topics_(std::move(topics))
    {
    }

    void SetUp() override
    {
        if (access("/usr/sbin/mosquitto", X_OK) != 0)
            GTEST_SKIP() << "no mosquitto (Debian package mosquitto)";
        write_file(folder.path("house.def"), house_def_);
        broker.start();
        listen();
    }

    // A new client of the broker, which hears the test's topics from now on.
    void listen() { client.reset(new test_client(broker.port(), topics_)); }

    // A fake serial device's path in the test's folder, named for this test alone: runs on devices of
    // one name would share the terminal programs' LCK.. file.
    std::string fake_device() const { return folder.path(std::string("tty") + strrchr(folder.path().c_str(), '-')); }

    // The settings that put a run on the fake device on the real clock, its journal in tty.log; traced:
    // with its trace in trace.vcd too.
    std::map<std::string, std::string> on_fake_tty(const std::string &device) const
    {
        return fake_tty_settings(device, folder.path("tty.log"));
    }
    std::map<std::string, std::string> traced_on_fake_tty(const std::string &device) const
    {
        std::map<std::string, std::string> settings = on_fake_tty(device);
        settings["KELVANE_TRACE"] = folder.path("trace.vcd");
        return settings;
    }

    // Whether the last message on topic is payload, waiting for it to come.
    bool comes(const std::string &topic, const std::string &payload)
    {
        return client->wait_for([&](const std::vector<received> &) {
            std::vector<std::string> p = client->payloads(topic);
            return !p.empty() && p.back() == payload;
        });
    }

    // Waits until the process pid has dropped a line of the fake device, as the device's journal log
    // shows: a run that is then in the middle of its command.
    bool drops_a_line(pid_t pid, const std::string &log)
    {
        return client->wait_for([&](const std::vector<received> &) {
            for (const log_entry &e : parse_log(read_file(log)))
                if (e.pid == pid && e.request == "TIOCMBIC")
                    return true;
            return false;
        });
    }

    test_folder folder;
    test_broker broker{ folder.path() };
    std::unique_ptr<test_client> client;
    std::unique_ptr<bridge_run> bridge;

private:
    const char *house_def_;
    std::vector<std::string> topics_;
};

#endif
