#include "tools/bench/session/bench_run.h"

#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tools/bench/session/bench_process.h"

namespace qv::bench {

bool CommandLine::next(std::string& name) {
    if (++at_ >= argc_) return false;
    name = name_ = argv_[at_];
    return true;
}

bool CommandLine::value(std::string& out, std::string& error) {
    if (at_ + 1 >= argc_) {
        error = name_ + " needs a value";
        return false;
    }
    out = argv_[++at_];
    return true;
}

int exit_before_run(const char* tool, const char* usage, bool parsed, bool help, const std::string& error) {
    if (!parsed) {
        std::fprintf(stderr, "%s: %s\n%s", tool, error.c_str(), usage);
        return 2;
    }
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }
    return -1;
}

bool prepare_run() {
    if (sodium_init() < 0) return false;
    install_cleanup_handlers();
    return true;
}

ScratchDir::~ScratchDir() {
    if (!path_.empty() && !keep_) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

bool ScratchDir::create(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + ".XXXXXX";
    if (!mkdtemp(name.data())) return false;
    path_ = name;
    return true;
}

Credentials make_credentials() {
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char token[33];
    sodium_bin2hex(token, sizeof token, raw, sizeof raw);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char*>(token), std::strlen(token));
    char hash[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hash, sizeof hash, digest, sizeof digest);
    return {token, hash};
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::string fmt(const char* f, ...) {
    char buf[512];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buf, sizeof buf, f, args);
    va_end(args);
    return buf;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

bool wait_for_text(const std::string& path, const std::string& needle, double timeout_s) {
    const double deadline = now_s() + timeout_s;
    while (now_s() < deadline) {
        if (read_text(path).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void sleep_until_s(double t) {
    const double wait = t - now_s();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

nlohmann::json launcher_summary(const std::string& path) {
    std::string last;
    std::istringstream lines(read_text(path));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '{') last = line;
    return nlohmann::json::parse(last, nullptr, false);
}

}  // namespace qv::bench
