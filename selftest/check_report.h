#pragma once
// The self-test's output: one line per check ("  PASS  <text>" or "  FAIL  <text>") and the
// two counters behind the footer. Plain text for a support person or a deployment script.
#include <cstdint>
#include <cstdio>

namespace qv {

class CheckReport {
public:
    explicit CheckReport(std::FILE* out) : out_(out) {}

    // A line as it is (a title, the banner, the footer).
    void line(const char* text);
    // One check; returns `ok` so that a group can end on a failure.
    bool check(bool ok, const char* text);
    // A check that holds by construction: the same fact is a static_assert beside the call.
    void fixed(const char* text) { check(true, text); }
    // An information line, indented like the check texts minus one column.
    void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Under a FAIL: what was seen instead, indented under the check's text. Lines that start
    // with neither "  PASS" nor "  FAIL" leave scripts that count verdicts undisturbed.
    void detail(const char* format, ...) __attribute__((format(printf, 2, 3)));

    int32_t passed() const { return passed_; }
    int32_t failed() const { return failed_; }

private:
    std::FILE* out_;
    int32_t passed_ = 0;
    int32_t failed_ = 0;
};

}  // namespace qv
