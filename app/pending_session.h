#pragma once
// The hand-over from the platform connector's thread to the main thread: the newest
// prepare_session request waits here; a terminate request raises the session's stop flag.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace qv {

template <class Params>
class PendingSession {
public:
    // Connector thread: the latest request replaces any earlier one and clears a stale terminate.
    void offer(const Params& params) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            request_ = params;
            pending_ = true;
            terminate_requested.store(false);
        }
        cv_.notify_all();
    }

    // Connector thread: ends whatever session runs (no session id check).
    void request_terminate() {
        terminate_requested.store(true);
        cv_.notify_all();
    }

    // Main thread: waits up to `slice` for a request. Signal handlers cannot notify a condition
    // variable, so the wait runs in short steps and re-checks `stop` before each one.
    std::optional<Params> take(std::chrono::milliseconds slice, const std::atomic<bool>& stop) {
        const auto deadline = std::chrono::steady_clock::now() + slice;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!pending_) {
            if (stop.load()) return std::nullopt;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            cv_.wait_until(lock, std::min(deadline, now + kStep));
        }
        if (stop.load()) return std::nullopt;
        pending_ = false;
        return std::move(request_);
    }

    // Handed to run_session as its external stop flag; read there without the mutex.
    std::atomic<bool> terminate_requested{false};

private:
    static constexpr std::chrono::milliseconds kStep{200};
    std::mutex mutex_;
    std::condition_variable cv_;
    Params request_{};
    bool pending_ = false;
};

}  // namespace qv
