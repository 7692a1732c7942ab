#include "control/udp_destination.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace qv {
namespace {

TEST(UdpDestination, PrivateRangesAndTheirEdges) {
    struct Case {
        std::string text;
        bool is_private;
    };
    const Case kCases[] = {
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"9.255.255.255", false},
        {"11.0.0.0", false},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.168.0.1", true},
        {"192.167.255.255", false},
        {"192.169.0.0", false},
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"128.0.0.1", false},
        {"8.8.8.8", false},
        {"100.64.0.1", false},
        {"localhost", false},
        {"::1", false},
        {"::ffff:10.0.0.1", false},
        {"10.0.0", false},
        {"10.0.0.1 ", false},
        {"010.0.0.1", false},
        {"10.0.0.256", false},
        {"", false},
        {std::string("10.0.0.1\0x", 10), false},
    };
    for (const Case& c : kCases) EXPECT_EQ(is_private_ip(c.text), c.is_private) << "'" << c.text << "'";
}

TEST(UdpDestination, AuthTimeNormalisation) {
    struct Case {
        std::string tcp;
        std::string reported;
        std::string result;
        const char* log;  // expected line fragment, or nullptr for no line
    };
    const Case kCases[] = {
        {"192.168.1.5", "10.0.0.7", "10.0.0.7",
         "self-reported UDP IP = 10.0.0.7 (overrides TCP remote 192.168.1.5)"},
        {"203.0.113.9", "10.0.0.7", "10.0.0.7", "self-reported UDP IP = 10.0.0.7"},
        {"203.0.113.9", "203.0.113.9", "203.0.113.9", "launcher UDP IP matches TCP remote: 203.0.113.9"},
        {"203.0.113.9", "198.51.100.4", "203.0.113.9",
         "[WARN ] TcpControlServer: udp_ip '198.51.100.4' is a different public address from TCP "
         "'203.0.113.9'"},
        {"203.0.113.9", "evil.example.com", "203.0.113.9", "udp_ip 'evil.example.com' is a different public"},
        {"203.0.113.9", "1.2.3.4\nFAKE LINE", "203.0.113.9", "udp_ip '1.2.3.4?FAKE LINE'"},
        {"", "198.51.100.4", "", "ignoring override"},
        {"203.0.113.9", "", "", nullptr},
    };
    for (const Case& c : kCases) {
        test::LogCapture log;
        EXPECT_EQ(normalise_udp_ip(c.tcp, c.reported), c.result) << c.tcp << " / " << c.reported;
        if (c.log)
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        else
            EXPECT_EQ(log.text(), "");
        EXPECT_FALSE(log.contains("FAKE LINE\n")) << "peer text must not start a new log line";
    }
}

TEST(UdpDestination, DestinationAfterHandshake) {
    struct Case {
        std::string udp;
        std::string tcp;
        std::string result;
        const char* log;
    };
    const Case kCases[] = {
        {"", "", "", nullptr},
        {"", "203.0.113.9", "203.0.113.9", "using TCP remote IP as UDP dest: 203.0.113.9"},
        {"10.0.0.7", "192.168.1.5", "10.0.0.7", "using launcher-provided UDP IP: 10.0.0.7"},
        {"10.0.0.7", "203.0.113.9", "203.0.113.9",
         "[WARN ] TcpControlServer: launcher self-reported UDP IP 10.0.0.7 is private but TCP remote is "
         "203.0.113.9 (public) — cross-internet session, using TCP remote instead"},
        {"10.0.0.7", "", "10.0.0.7", "using launcher-provided UDP IP"},
        {"203.0.113.9", "203.0.113.9", "203.0.113.9", "using launcher-provided UDP IP"},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", "using launcher-provided UDP IP"},
    };
    for (const Case& c : kCases) {
        test::LogCapture log;
        EXPECT_EQ(choose_udp_destination(c.udp, c.tcp), c.result) << c.udp << " / " << c.tcp;
        if (c.log)
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        else
            EXPECT_EQ(log.text(), "");
    }
}

TEST(UdpDestination, LogExcerptNeutralisesControlBytesAndCuts) {
    EXPECT_EQ(log_excerpt("a\r\nb\x7f"
                          "c\x1b[2J"),
              "a??b?c?[2J");
    EXPECT_EQ(log_excerpt(std::string(100, 'x'), 8), "xxxxxxxx...");
    EXPECT_EQ(log_excerpt("héllo"), "héllo");
}

}  // namespace
}  // namespace qv
