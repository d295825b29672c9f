// kelvane-mqtt against a mosquitto that takes TLS and a login only, with certificates the test makes:
// the broker's own CA lets the bridge in; a certificate that does not verify ends it before it says a
// word; a TLS port and a plain one mixed up are tried again, after growing waits.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "child_support.h"
#include "harness.h"
#include "mqtt_fixture.h"

namespace {

const char USER[] = "kelvane";
const char PASSWORD[] = "tls-secret-7431";

// A CA, another CA, and two certificates signed by the first: one for 127.0.0.1 and localhost, one
// for another host; made once, in folder.
void make_certificates(const test_folder &folder)
{
    write_file(folder.path("here.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    write_file(folder.path("elsewhere.ext"), "subjectAltName=DNS:elsewhere.test\n");
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string commands = "cd " + folder.path() +
                           " && openssl req -x509 -days 2" + key + " -subj /CN=kelvane-test-ca -keyout ca.key -out ca.pem" +
                           " && openssl req -x509 -days 2" + key + " -subj /CN=another-ca -keyout other-ca.key" +
                           " -out other-ca.pem";
    int serial = 1;
    for (const char *host : { "here", "elsewhere" })
        commands += std::string(" && openssl req -new") + key + " -subj /CN=" + host + " -keyout " + host +
                    ".key -out " + host + ".csr && openssl x509 -req -in " + host +
                    ".csr -CA ca.pem -CAkey ca.key -days 2 -set_serial " + std::to_string(serial++) + " -extfile " +
                    host + ".ext -out " + host + ".pem";
    commands += " && mosquitto_passwd -c -b passwords " + std::string(USER) + " " + PASSWORD;
    std::string log = folder.path("certificates.log");
    ASSERT_EQ(system(("(" + commands + ") >" + log + " 2>&1").c_str()), 0) << read_file(log);
}

enum which_port { HERE, ELSEWHERE, PLAIN };
enum outcome {
    SERVES,     // connects, sends a command and publishes its state
    ENDS,       // says why and exits with 1, before the broker heard a word of it
    RETRIES,    // says why once, waits and tries again
};

struct tls_case {
    const char *name;
    const char *scheme;
    which_port port;
    const char *ca_file;    // in the certificates' folder; empty: none, the system's CAs
    outcome result;
    const char *log;        // in the line that says why
};

const tls_case TLS_CASES[] = {
    { "the broker's CA", "mqtts", HERE, "ca.pem", SERVES, "connected to mqtts://127.0.0.1:" },
    { "another CA", "mqtts", HERE, "other-ca.pem", ENDS, "other-ca.pem: certificate verify failed" },
    { "the system's CAs", "mqtts", HERE, "", ENDS, "against /etc/ssl/certs: certificate verify failed" },
    { "a certificate for another host", "mqtts", ELSEWHERE, "ca.pem", ENDS,
      "ca.pem: host name verification failed, certificate verify failed" },
    { "a CA file without a certificate", "mqtts", HERE, "ca.key", ENDS, "ca.key: no certificate or crl found" },
    { "mqtts:// to a plain broker", "mqtts", PLAIN, "ca.pem", RETRIES, "A TLS error occurred" },
    { "mqtt:// to the TLS broker", "mqtt", HERE, "", RETRIES, "The connection was lost" },
};

TEST(BridgeTls, OnlyAVerifiedBrokerHearsTheBridge)
{
    for (const char *tool : { "/usr/sbin/mosquitto", "/usr/bin/mosquitto_passwd", "/usr/bin/openssl" })
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << "no " << tool << " (Debian packages mosquitto, openssl)";
    test_folder folder, plain_folder;
    make_certificates(folder);
    if (::testing::Test::HasFatalFailure())
        return;

    // One broker with a TLS listener for each certificate and no plain one; another, plain.
    test_broker broker(folder.path()), plain(plain_folder.path());
    int elsewhere = free_port();
    std::string conf = "allow_anonymous false\npassword_file " + folder.path("passwords") + "\n";
    for (const auto &l : { std::make_pair(broker.port(), "here"), std::make_pair(elsewhere, "elsewhere") })
        conf += "listener " + std::to_string(l.first) + " 127.0.0.1\ncertfile " + folder.path(l.second) +
                ".pem\nkeyfile " + folder.path(l.second) + ".key\n";
    write_file(folder.path("mosquitto.conf"), conf + "log_dest stderr\nuser root\n");
    broker.start();
    plain.start();
    broker_login login = { folder.path("ca.pem"), USER, PASSWORD };
    test_client client(broker.port(), { "kelvane/#" }, &login);
    write_file(folder.path("password"), std::string(PASSWORD) + "\n");

    const int ports[] = { broker.port(), elsewhere, plain.port() };
    int rows = 0;
    for (const tls_case &c : TLS_CASES) {
        SCOPED_TRACE(c.name);
        std::string broker_log = (c.port == PLAIN ? plain_folder : folder).path("mosquitto.err");
        size_t heard = occurrences(read_file(broker_log), "as kelvane-mqtt-kelvane");
        size_t tries = occurrences(read_file(broker_log), "connection from 127.0.0.1");
        std::string trace_file = folder.path("trace" + std::to_string(rows++) + ".vcd");
        std::map<std::string, std::string> settings = { { "KELVANE_CLOCK", "virtual" }, { "KELVANE_COM1", "sim" },
                                                        { "KELVANE_TRACE", trace_file },
                                                        { "KELVANE_MQTT_USER", USER },
                                                        { "KELVANE_MQTT_PASSWORD_FILE", folder.path("password") } };
        if (*c.ca_file)
            settings["KELVANE_MQTT_CA_FILE"] = folder.path(c.ca_file);
        std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(ports[c.port]);
        bridge_run bridge(KELVANE_MQTT_BIN, folder.path(), { "--broker", url, "1" }, folder.env(settings));

        if (c.result == SERVES) {
            ASSERT_TRUE(bridge.wait_for_log("discovery published")) << bridge.err();
            // The broker has the bridge's subscriptions once its state, sent after them, comes back.
            ASSERT_TRUE(client.wait_for([](const std::vector<received> &m) {
                for (const received &r : m)
                    if (r.topic == "kelvane/bridge/state")
                        return true;
                return false;
            })) << bridge.err();
            client.publish("kelvane/a1/set", "ON");
            ASSERT_TRUE(client.wait_for([](const std::vector<received> &m) {
                for (const received &r : m)
                    if (r.topic == "kelvane/a1" && r.payload == "ON")
                        return true;
                return false;
            })) << bridge.err();
        } else {
            ASSERT_TRUE(bridge.wait_for_log(c.log)) << bridge.err();
        }
        if (c.result == RETRIES) {
            // Tried again only after a second: no flood of connections, and one line about the broker.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_LE(occurrences(read_file(broker_log), "connection from 127.0.0.1") - tries, 2u) << read_file(broker_log);
            EXPECT_EQ(bridge.log_count(url), 1u) << bridge.err();
        }
        if (c.result != ENDS)
            bridge.signal(SIGTERM);
        EXPECT_EQ(bridge.wait(), c.result == ENDS ? 1 : 0) << bridge.err();

        std::string log = bridge.err();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        if (c.result == ENDS) {
            EXPECT_NE(log.substr(log.rfind('\n', log.size() - 2) + 1).find(c.log), std::string::npos)
                << "the last line says why: " << log;
        }
        EXPECT_EQ(log.find(PASSWORD), std::string::npos) << "the password in the log";
        EXPECT_EQ(occurrences(read_file(broker_log), "as kelvane-mqtt-kelvane") - heard, c.result == SERVES ? 1u : 0u)
            << read_file(broker_log);
        std::vector<uint16_t> sent = { 0x6000, 0x6000 };    // A1 ON, twice
        if (c.result != SERVES)
            sent.clear();
        EXPECT_EQ(frame_words(parse_vcd(read_file(trace_file)).decode("COM1")), sent);
    }
}

}  // namespace
