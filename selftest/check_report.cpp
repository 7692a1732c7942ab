#include "selftest/check_report.h"

#include <cstdarg>

namespace qv {
namespace {

void print_indented(std::FILE* out, const char* indent, const char* format, va_list args) {
    std::fputs(indent, out);
    std::vfprintf(out, format, args);
    std::fputc('\n', out);
}

}  // namespace

void CheckReport::line(const char* text) {
    std::fputs(text, out_);
    std::fputc('\n', out_);
}

bool CheckReport::check(bool ok, const char* text) {
    std::fprintf(out_, "  %s  %s\n", ok ? "PASS" : "FAIL", text);
    ++(ok ? passed_ : failed_);
    return ok;
}

void CheckReport::info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_indented(out_, "       ", format, args);
    va_end(args);
}

void CheckReport::detail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_indented(out_, "        - ", format, args);
    va_end(args);
}

}  // namespace qv
