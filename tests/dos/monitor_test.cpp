// cm17a-monitor as DOSBox meets it: a null-modem byte stream on a loopback connection, with data bytes
// mixed in and escape pairs split across writes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor.h"

namespace {

const unsigned char ESCAPE = 0xFF;
const unsigned char BOTH = 0x03, RTS_ONLY = 0x01, DTR_ONLY = 0x02, NONE = 0x00;

// The first bits of a frame as DOSBox sends them: for each bit one line dropped (DTR for a 1, RTS
// for a 0), then both raised again.
std::vector<unsigned char> frame_bytes(uint16_t word, int bits = 40)
{
    uint64_t frame = (uint64_t)0xD5AA << 24 | (uint64_t)word << 8 | 0xAD;
    std::vector<unsigned char> bytes;
    for (int k = 39; k > 39 - bits; k--) {
        bytes.insert(bytes.end(), { ESCAPE, frame >> k & 1 ? RTS_ONLY : DTR_ONLY });
        bytes.insert(bytes.end(), { ESCAPE, BOTH });
    }
    return bytes;
}

class nullmodem_peer {
public:
    explicit nullmodem_peer(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, (sockaddr *)&addr, sizeof addr) == 0;
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~nullmodem_peer() { close(fd_); }

    bool connected() const { return connected_; }

    void send(const std::vector<unsigned char> &bytes)
    {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }

    static void pause_ms(int ms)
    {
        timespec t = { ms / 1000, (ms % 1000) * 1000000L };
        nanosleep(&t, nullptr);
    }

private:
    int fd_;
    bool connected_;
};

TEST(Monitor, DecodesWhatComesOverTheNullModemConnection)
{
    std::string folder = make_temp_folder("dos");
    monitor mon(folder);
    ASSERT_NE(mon.port(), 0) << "the monitor did not say where it listens";
    {
        nullmodem_peer peer(mon.port());
        ASSERT_TRUE(peer.connected());
        peer.send({ ESCAPE, NONE });                                // the lines as DOSBox starts
        peer.send({ ESCAPE, BOTH });
        nullmodem_peer::pause_ms(1600);                             // the power-up standby
        std::vector<unsigned char> first = frame_bytes(0x6000);
        peer.send({ first[0] });                                    // an escape pair split
        nullmodem_peer::pause_ms(20);
        peer.send({ first.begin() + 1, first.end() });
        peer.send({ 'A', ESCAPE, ESCAPE, RTS_ONLY });               // data, a byte 0xFF among it
        peer.send(frame_bytes(0x7030));
        peer.send(frame_bytes(0x6000, 12));                         // cut short by the close
    }
    EXPECT_EQ(mon.wait(5000), 0);
    std::vector<std::string> lines = mon.lines();
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("reset, power off ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "0x6000 A1 ON");
    EXPECT_EQ(lines[2], "0x7030 B2 OFF");
    EXPECT_EQ(lines[3].rfind("violation: ", 0), 0u) << lines[3];
    remove_tree(folder);
}

}
