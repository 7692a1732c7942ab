#include "tests/support/log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv::test {

LogCapture::LogCapture(LogLevel threshold, bool keep_terminal) : saved_level_(log_level()) {
    char tmpl[] = "/tmp/qvlogXXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/test.log";
    log_reset_sinks();
    log_open_file(path_);
    {
        std::lock_guard<std::mutex> lock(log_mutex());
        log_sinks().terminal = keep_terminal || std::getenv("QV_TEST_LOG_TERMINAL") != nullptr;
    }
    log_level() = static_cast<int32_t>(threshold);
}

LogCapture::~LogCapture() {
    log_reset_sinks();
    log_level() = saved_level_;
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
}

std::string LogCapture::text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int LogCapture::count(const std::string& needle) const {
    std::string all = text();
    int n = 0;
    for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(log_mutex());
    LogSinks& s = log_sinks();
    if (s.file) {
        fflush(s.file);
        if (ftruncate(fileno(s.file), 0) == 0) s.size = 0;
    }
}

}  // namespace qv::test
