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

TEST(PendingSession, NewestRequestWinsAndClearsAStaleTerminate) {
    PendingSession<Request> p;
    std::atomic<bool> stop{false};
    p.request_terminate();  // arrives while no session runs
    EXPECT_TRUE(p.terminate_requested.load());
    p.offer({"a", 1});
    p.offer({"b", 2});
    EXPECT_FALSE(p.terminate_requested.load());
    auto got = p.take(2s, stop);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->session_id, "b");
    EXPECT_EQ(got->seq, 2);
    // Taken once: the next wait times out empty.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.take(300ms, stop).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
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
