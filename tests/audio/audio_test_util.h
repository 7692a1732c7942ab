#pragma once
// Stand-ins for the audio capture's child processes: a runner whose "parec" is a pipe the test
// writes into, a replaced PATH for fake pactl/parec scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audio/process_runner.h"

namespace qv::test {

// pactl as the system runs it; parec replaced by a pipe the test writes into (no child). A
// restart of the capture runs on the audio thread while the test writes: hence the lock.
class RecordingRunner : public SystemProcessRunner {
public:
    ~RecordingRunner() override { close_writer(); }
    PipedChild start_piped(const std::vector<std::string>& argv) override {
        std::lock_guard<std::mutex> lock(mutex_);
        argv_ = argv;
        ++starts_;
        if (fail_with_) return {-1, -1, fail_with_, EAGAIN};
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1, "pipe", errno};
        close_writer_locked();
        writer_ = fds[1];
        return {-1, fds[0], nullptr, 0};
    }
    bool write_bytes(const void* data, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        return writer_ >= 0 && ::write(writer_, data, n) == ssize_t(n);
    }
    void close_writer() {
        std::lock_guard<std::mutex> lock(mutex_);
        close_writer_locked();
    }
    std::vector<std::string> argv() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return argv_;
    }
    int starts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }
    // start_piped fails at this step ("pipe" or "fork") from now on.
    void fail_with(const char* step) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_with_ = step;
    }

private:
    void close_writer_locked() {
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> argv_;
    int writer_ = -1;
    int starts_ = 0;
    const char* fail_with_ = nullptr;
};

// PATH replaced for the test's lifetime (popen's shell is found by its absolute path).
class ScopedPath {
public:
    explicit ScopedPath(const std::string& path) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::string saved_;
};

inline void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

}  // namespace qv::test
