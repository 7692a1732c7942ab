#pragma once
// Test signals and a small tone meter for checking what came out of the Opus decoder.
#include <cmath>
#include <cstdint>
#include <vector>

namespace qv::test {

// Interleaved stereo sine of `hz`, `frames` frames from sample `start`, peak `amplitude`.
inline std::vector<int16_t> stereo_sine(double hz, int rate, size_t start, size_t frames, double amplitude) {
    std::vector<int16_t> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2.0 * M_PI * hz * double(start + i) / rate);
        out[2 * i] = out[2 * i + 1] = int16_t(std::lround(v));
    }
    return out;
}

struct ToneReading {
    double hz = 0;  // from the upward zero crossings of the left channel
    int peak = 0;   // largest magnitude on either channel
};

inline ToneReading read_tone(const std::vector<int16_t>& interleaved, int rate) {
    ToneReading r;
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = 0; i < interleaved.size(); ++i) r.peak = std::max(r.peak, std::abs(int(interleaved[i])));
    for (size_t f = 1; f < interleaved.size() / 2; ++f) {
        if (interleaved[2 * (f - 1)] < 0 && interleaved[2 * f] >= 0) {
            if (crossings == 0) first = f;
            last = f;
            ++crossings;
        }
    }
    if (crossings >= 2) r.hz = double(crossings - 1) * rate / double(last - first);
    return r;
}

}  // namespace qv::test
