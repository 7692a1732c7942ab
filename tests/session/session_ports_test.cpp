// The ports a session binds, checked before a launcher is let in, and the waits between turns
// that found one taken.
#include "session/session_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "status/board.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

UniqueFd hold_udp(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
}

TEST(SessionPorts, WhatASessionBindsFollowsItsOptions) {
    struct Case {
        bool input, audio;
        std::vector<uint16_t> ports;
    } const kCases[] = {
        {true, false, {5002, 5003, 5004}},
        {true, true, {5002, 5003, 5004, 5005}},
        {false, false, {5003, 5004}},
        {false, true, {5003, 5004, 5005}},
    };
    for (const auto& c : kCases) {
        SessionSettings o;
        o.port_base = 5000;
        o.input = c.input;
        o.audio.enabled = c.audio;
        std::vector<uint16_t> got;
        for (const AgentPort& p : session_ports(o)) got.push_back(p.port);
        EXPECT_EQ(got, c.ports) << "input " << c.input << ", audio " << c.audio;
    }
}

TEST(SessionPorts, ATakenPortIsNamedAlertedAndClearedWhenFree) {
    test::PortLease lease(6);
    ASSERT_NE(lease.base(), 0) << "no port lease";
    SessionSettings o;
    o.port_base = lease.base();
    o.audio.enabled = false;
    const uint16_t audio_source = uint16_t(lease.base() + 5);
    UniqueFd holder = hold_udp(audio_source);
    ASSERT_TRUE(holder.valid());
    // Without audio that port is none of the session's business.
    EXPECT_FALSE(first_unusable_session_port(o));

    o.audio.enabled = true;
    const auto unusable = first_unusable_session_port(o);
    ASSERT_TRUE(unusable);
    EXPECT_EQ(unusable->port.port, audio_source);
    const std::string program = test::own_program_name();
    EXPECT_EQ(describe_unusable_port(*unusable), "UDP " + std::to_string(audio_source) +
                                                     " (audio source) is taken by pid " +
                                                     std::to_string(getpid()) + " (" + program + ")");
    status::Snapshot snap = status::board().snapshot();
    EXPECT_TRUE(snap.alert(status::Alert::PortBusy));
    EXPECT_EQ(snap.alert_port, audio_source);

    holder.reset();
    EXPECT_FALSE(first_unusable_session_port(o));
    EXPECT_FALSE(status::board().snapshot().alert(status::Alert::PortBusy)) << "a free port clears the alert";
}

TEST(SessionPorts, TheTextsOfAPortThatCannotBeUsed) {
    AgentPort control{3, 48001, SocketKind::Tcp, "control", true};
    struct Case {
        PortProbe probe;
        const char* text;
    } const kCases[] = {
        {{PortState::Taken, EADDRINUSE, SocketHolder{4242, "nc"}},
         "TCP 48001 (control) is taken by pid 4242 (nc)"},
        {{PortState::Taken, EADDRINUSE, std::nullopt},
         "TCP 48001 (control) is taken (/proc shows no holder of this user)"},
        {{PortState::Refused, EACCES, std::nullopt},
         "TCP 48001 (control) cannot be bound: Permission denied"},
    };
    for (const auto& c : kCases) EXPECT_EQ(describe_unusable_port({control, c.probe}), c.text);
    EXPECT_EQ(bind_failed_reason(48001), "bind_failed:48001");
    EXPECT_TRUE(is_bind_failure("bind_failed:48001"));
    EXPECT_FALSE(is_bind_failure("handshake_failed:AUTH_FAIL"));
}

TEST(PortRetryWait, GrowsToHalfAMinuteAndStartsOverAfterAGoodTurn) {
    PortRetryWait wait;
    std::vector<int> waits;
    for (int i = 0; i < 8; ++i) waits.push_back(wait.next_s());
    EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
    wait.reset();
    EXPECT_EQ(wait.next_s(), 1);
}

}  // namespace
}  // namespace qv
