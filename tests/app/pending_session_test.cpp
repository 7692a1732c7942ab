#include "app/pending_session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Request {
    std::string session_id;
    int seq = 0;
};

TEST(PendingSession, NewestRequestWinsAndTakingItClearsAStaleTerminate) {
    PendingSession<Request> p;
    std::atomic<bool> stop{false};
    p.request_terminate();  // arrives while no session runs
    EXPECT_TRUE(p.terminate_requested.load());
    p.offer({"a", 1});
    p.offer({"b", 2});
    EXPECT_TRUE(p.terminate_requested.load()) << "a session still running must still end";
    auto got = p.take(2s, stop);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(p.terminate_requested.load()) << "the new session does not inherit it";
    EXPECT_EQ(got->session_id, "b");
    EXPECT_EQ(got->seq, 2);
    // Taken once: the next wait times out empty.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.take(300ms, stop).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST(PendingSession, ATerminateThenAPrepareInOneBurstEndTheRunningSessionOnly) {
    struct Case {
        const char* terminated;  // the id the terminate names
        bool before_offer;       // the terminate came first
        bool new_session_stopped;
    } const kCases[] = {
        {"a", true, false},  // terminate a, prepare b: a ends, b runs
        {"", true, false},
        {"a", false, false},  // prepare b, terminate a
        {"b", false, true},   // prepare b, terminate b: b starts stopped, so it is reported ended
        {"", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.terminated << (c.before_offer ? " before" : " after"));
        PendingSession<Request> p;
        std::atomic<bool> stop{false};
        if (c.before_offer) p.request_terminate(c.terminated);
        p.offer({"b", 2});
        if (!c.before_offer) p.request_terminate(c.terminated);
        EXPECT_TRUE(p.terminate_requested.load()) << "session a, still running, must end";
        ASSERT_TRUE(p.take(1s, stop).has_value());
        EXPECT_EQ(p.terminate_requested.load(), c.new_session_stopped);
    }
}

TEST(PendingSession, OfferFromAnotherThreadWakesTheWaiter) {
    PendingSession<Request> p;
    std::atomic<bool> stop{false};
    std::thread connector([&] {
        std::this_thread::sleep_for(100ms);
        p.offer({"s-1", 7});
    });
    auto got = p.take(10s, stop);
    connector.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->session_id, "s-1");
}

TEST(PendingSession, StopEndsTheWaitWithoutTakingTheRequest) {
    PendingSession<Request> p;
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.store(true);  // as a signal handler would: no notification
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.take(10s, stop).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    stopper.join();
    p.offer({"late", 1});
    EXPECT_FALSE(p.take(1s, stop).has_value());
    stop.store(false);
    EXPECT_TRUE(p.take(1s, stop).has_value());
}

}  // namespace
}  // namespace qv
