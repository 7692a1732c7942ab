#pragma once
// Shared by the libFuzzer targets: a quiet log that still formats every line, a byte reader
// over the fuzzer's input, and a check that stops the run (with a message) when it fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace qv::fuzz {

// Every level is formatted (log lines quote peer text), nothing is written.
inline void quiet_log() {
    log_level() = static_cast<int32_t>(LogLevel::Trace);
    log_sinks().terminal = false;
}

// Fails the run: libFuzzer keeps the input that got here.
#define QV_FUZZ_CHECK(condition)                                                               \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// Reads the input front to back; past the end every read gives zeros and `empty()` is true.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    size_t left() const { return empty() ? 0 : size_ - at_; }
    uint8_t u8() { return empty() ? 0 : data_[at_++]; }
    uint16_t u16() {
        const uint16_t low = u8();
        return uint16_t(low | (u8() << 8));
    }
    // Up to `n` bytes into `out`; returns how many there were.
    size_t take(uint8_t* out, size_t n) {
        const size_t k = n < left() ? n : left();
        if (k > 0) std::memcpy(out, data_ + at_, k);
        at_ += k;
        return k;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace qv::fuzz
