#pragma once
// Captures log lines written during a test into a private file the test can read.
#include <string>

#include "core/log.h"

namespace qv::test {

class LogCapture {
public:
    explicit LogCapture(LogLevel threshold = LogLevel::Trace, bool keep_terminal = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    int count(const std::string& needle) const;
    void clear();
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
    int32_t saved_level_;
};

}  // namespace qv::test
