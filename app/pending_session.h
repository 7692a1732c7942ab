#pragma once
// The hand-over from the platform connector's thread to the main thread: the newest
// prepare_session request waits here; a terminate request raises the session's stop flag.
// The flag is cleared only when the main thread takes the next request, so a terminate that
// arrives together with a prepare_session still ends the session that runs; a terminate naming
// the request still waiting ends that one as soon as it starts (and so is reported).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qv {

template <class Params>
class PendingSession {
public:
    // Connector thread: the latest request replaces any earlier one.
    void offer(const Params& params) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            request_ = params;
            pending_ = true;
            terminate_pending_ = false;
        }
        cv_.notify_all();
    }

    // Connector thread: ends whatever session runs (no session id check), and the waiting
    // request too when `session_id` names it.
    void request_terminate(const std::string& session_id = "") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            terminate_requested.store(true);
            if (pending_ && !session_id.empty() && session_id == request_.session_id) terminate_pending_ = true;
        }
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
        // Whatever was terminated before now was the session that ran, unless it named this one.
        terminate_requested.store(std::exchange(terminate_pending_, false));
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
    bool terminate_pending_ = false;  // a terminate named the waiting request
};

}  // namespace qv
