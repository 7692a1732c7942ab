#include "audio/audio_capture.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "core/log.h"

namespace qv {
namespace {

constexpr size_t kPactlOutputMax = 255;
constexpr int kReapPolls = 20;
constexpr auto kReapInterval = std::chrono::milliseconds(10);
constexpr int kReadSliceMs = 100;
constexpr int16_t kSilenceLimit = 33;
// parec writes about one buffer every 5 ms, more after a stall; one read takes up to this.
constexpr size_t kPipeReadBytes = 16 * 1024;

}  // namespace

AudioCapture::AudioCapture(ProcessRunner* runner) : runner_(runner ? runner : &system_runner_) {}

AudioCapture::~AudioCapture() { stop(); }

std::vector<std::string> AudioCapture::parec_arguments(const std::string& source, int sample_rate,
                                                       int channels, int latency_ms) {
    std::vector<std::string> argv = {"parec"};
    if (!source.empty()) {
        argv.push_back("--device");
        argv.push_back(source);
    }
    argv.insert(argv.end(),
                {"--format=s16le", "--rate", std::to_string(sample_rate), "--channels",
                 std::to_string(channels), "--latency-msec=" + std::to_string(latency_ms), "--raw"});
    return argv;
}

std::string AudioCapture::default_monitor_source() {
    auto out = runner_->read_command_output("pactl get-default-sink 2>/dev/null", kPactlOutputMax);
    if (!out) return "";
    std::string sink = *out;
    while (!sink.empty() && (sink.back() == '\n' || sink.back() == '\r' || sink.back() == ' '))
        sink.pop_back();
    return sink.empty() ? "" : sink + ".monitor";
}

bool AudioCapture::start(int sample_rate, int channels, const std::string& source, int latency_ms) {
    stop();
    if (sample_rate < 1 || channels < 1) return false;
    source_ = source.empty() ? default_monitor_source() : source;
    const auto argv = parec_arguments(source_, sample_rate, channels, latency_ms);
    PipedChild child = runner_->start_piped(argv);
    if (child.failed) {
        QV_LOG_ERROR("AudioCapture: %s() failed: %s", child.failed, std::strerror(child.error));
        return false;
    }
    fd_.reset(child.read_fd);
    {
        std::lock_guard<std::mutex> lock(child_mutex_);
        pid_ = child.pid;
    }
    channels_ = channels;
    started_us_ = monotonic_us();
    last_bytes_us_ = 0;
    stopping_.store(false);
    QV_LOG_INFO("AudioCapture: parec started (source=%s, %dHz, %dch, %s, pid=%d)",
                source_.empty() ? "default" : source_.c_str(), sample_rate, channels,
                argv[argv.size() - 2].c_str(), int(child.pid));
    return true;
}

AudioCapture::ReadResult AudioCapture::buffer_at_least(size_t wanted, int64_t deadline_us) {
    if (pipe_bytes_.size() < wanted + kPipeReadBytes) pipe_bytes_.resize(wanted + kPipeReadBytes);
    if (pipe_begin_ > 0) {
        // Less than one buffer is left here, so this moves a few hundred bytes at most.
        std::memmove(pipe_bytes_.data(), pipe_bytes_.data() + pipe_begin_, pipe_end_ - pipe_begin_);
        pipe_end_ -= pipe_begin_;
        pipe_begin_ = 0;
    }
    while (pipe_end_ < wanted) {
        if (stopping_.load()) return ReadResult::Ended;
        const int64_t left_us = deadline_us - monotonic_us();
        if (left_us <= 0) return ReadResult::Waiting;
        // Slices, so interrupt() is seen even while parec stays silent.
        pollfd p{fd_.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, int(std::min<int64_t>(kReadSliceMs, (left_us + 999) / 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            QV_LOG_ERROR("AudioCapture: read() failed: %s", std::strerror(errno));
            return ReadResult::Ended;
        }
        if (ready == 0) continue;
        ssize_t n = ::read(fd_.get(), pipe_bytes_.data() + pipe_end_, pipe_bytes_.size() - pipe_end_);
        if (n > 0) {
            pipe_end_ += size_t(n);
            last_bytes_us_ = monotonic_us();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            QV_LOG_ERROR("AudioCapture: read() failed: %s", std::strerror(errno));
            return ReadResult::Ended;
        }
        break;  // end of file
    }
    if (pipe_end_ >= wanted) return ReadResult::Samples;
    if (!stopping_.load())
        QV_LOG_WARN("AudioCapture: parec closed the pipe after %zu/%zu bytes", pipe_end_, wanted);
    return ReadResult::Ended;
}

AudioCapture::ReadResult AudioCapture::read_for(std::vector<int16_t>& samples, size_t frames, int wait_ms) {
    if (!fd_.valid() || frames == 0) return ReadResult::Ended;
    samples.resize(frames * size_t(channels_));
    static_assert(std::endian::native == std::endian::little, "parec is asked for s16le, read as int16_t");
    const size_t wanted = samples.size() * sizeof(int16_t);
    ReadResult got = stopping_.load() ? ReadResult::Ended : ReadResult::Samples;
    if (got == ReadResult::Samples && pipe_end_ - pipe_begin_ < wanted)
        got = buffer_at_least(wanted, monotonic_us() + int64_t(wait_ms) * 1000);
    if (got == ReadResult::Ended) stop();
    if (got != ReadResult::Samples) return got;
    std::memcpy(samples.data(), pipe_bytes_.data() + pipe_begin_, wanted);
    pipe_begin_ += wanted;
    note_energy(samples.data(), samples.size());
    return ReadResult::Samples;
}

bool AudioCapture::read(std::vector<int16_t>& samples, size_t frames) {
    for (;;) {
        const ReadResult got = read_for(samples, frames, kReadSliceMs);
        if (got != ReadResult::Waiting) return got == ReadResult::Samples;
    }
}

bool AudioCapture::audible(const int16_t* samples, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (samples[i] > kSilenceLimit || samples[i] < -kSilenceLimit) return true;
    return false;
}

void AudioCapture::note_energy(const int16_t* samples, size_t count) {
    buffers_.fetch_add(1, std::memory_order_relaxed);
    if (audible(samples, count)) audible_buffers_.fetch_add(1, std::memory_order_relaxed);
}

pid_t AudioCapture::child_pid() const {
    std::lock_guard<std::mutex> lock(child_mutex_);
    return pid_;
}

void AudioCapture::interrupt() {
    stopping_.store(true);
    std::lock_guard<std::mutex> lock(child_mutex_);
    if (pid_ > 0) runner_->send_signal(pid_, SIGTERM);
}

bool AudioCapture::reap(pid_t pid) {
    for (int i = 0; i < kReapPolls; ++i) {
        ChildState state = runner_->poll_exit(pid);
        if (state == ChildState::Exited) return true;
        if (state == ChildState::Unknown) return true;  // not ours to wait for any more
        std::this_thread::sleep_for(kReapInterval);
    }
    return false;
}

void AudioCapture::stop() {
    stopping_.store(true);
    fd_.reset();
    pipe_begin_ = pipe_end_ = 0;
    pid_t pid;
    {
        // Forgotten before the reap: an unreaped pid cannot be reused, so interrupt() never
        // signals a stranger.
        std::lock_guard<std::mutex> lock(child_mutex_);
        pid = pid_;
        pid_ = -1;
    }
    if (pid <= 0) return;
    runner_->send_signal(pid, SIGTERM);
    if (reap(pid)) return;
    // A child that ignores SIGTERM would otherwise stay behind, and unreaped, for the agent's life.
    runner_->send_signal(pid, SIGKILL);
    reap(pid);
}

}  // namespace qv
