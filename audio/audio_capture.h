#pragma once
// Desktop audio through PulseAudio's parec: a child process writing raw s16le PCM of the
// default output's monitor source into a pipe, read here in fixed-size buffers.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/process_runner.h"
#include "core/unique_fd.h"

namespace qv {

class AudioCapture {
public:
    // `runner` (not owned) replaces the real child processes; nullptr: fork/exec and popen.
    explicit AudioCapture(ProcessRunner* runner = nullptr);
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Empty source: the default sink's monitor (from pactl), else the server's default source.
    bool start(int sample_rate, int channels, const std::string& source, int latency_ms);
    enum class ReadResult { Samples, Waiting, Ended };
    // Exactly frames x channels interleaved samples, waiting at most `wait_ms` for them: Waiting
    // when they are not all there yet (what came is kept for the next call), Ended when the pipe
    // ended or failed (the capture is stopped then) or after interrupt().
    ReadResult read_for(std::vector<int16_t>& samples, size_t frames, int wait_ms);
    // The same, waiting for as long as it takes: false where read_for says Ended.
    bool read(std::vector<int16_t>& samples, size_t frames);
    // Closes the pipe and ends parec: SIGTERM, a reap bounded to about 200 ms, then SIGKILL.
    // Only from the reading thread or once no read is running.
    void stop();
    // From any thread: a pending read ends within 100 ms, quietly, and parec gets SIGTERM.
    void interrupt();

    // Counts one buffer, and one audible buffer when a sample lies outside -33 ... 33.
    void note_energy(const int16_t* samples, size_t count);
    static bool audible(const int16_t* samples, size_t count);

    bool running() const { return fd_.valid(); }
    // Monotonic microseconds of the last start, and of the last bytes parec wrote since (0: none
    // yet). A parec that is alive but silent shows only here.
    int64_t started_us() const { return started_us_; }
    int64_t last_bytes_us() const { return last_bytes_us_; }
    const std::string& source() const { return source_; }
    pid_t child_pid() const;
    uint64_t buffers() const { return buffers_.load(std::memory_order_relaxed); }
    uint64_t audible_buffers() const { return audible_buffers_.load(std::memory_order_relaxed); }

    // The parec argument list for a source ("" = none), rate, channels and latency.
    static std::vector<std::string> parec_arguments(const std::string& source, int sample_rate, int channels,
                                                    int latency_ms);

private:
    std::string default_monitor_source();
    // Until `wanted` bytes are buffered: whatever the pipe holds is read at once, so a parec
    // write that straddles two buffers costs one wake-up and one read instead of two each.
    ReadResult buffer_at_least(size_t wanted, int64_t deadline_us);
    bool reap(pid_t pid);

    SystemProcessRunner system_runner_;
    ProcessRunner* runner_;
    UniqueFd fd_;
    mutable std::mutex child_mutex_;  // pid_ against interrupt() from another thread
    pid_t pid_ = -1;
    int channels_ = 0;
    std::vector<uint8_t> pipe_bytes_;  // read from the pipe, not yet handed out: [begin, end)
    size_t pipe_begin_ = 0;
    size_t pipe_end_ = 0;
    std::atomic<bool> stopping_{false};
    int64_t started_us_ = 0;
    int64_t last_bytes_us_ = 0;
    std::string source_;
    std::atomic<uint64_t> buffers_{0};
    std::atomic<uint64_t> audible_buffers_{0};
};

}  // namespace qv
