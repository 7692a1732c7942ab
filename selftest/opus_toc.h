#pragma once
// What an Opus packet's table-of-contents byte says (RFC 6716, section 3.1), read without
// libopus so that the self-test can hold libopus's own packet parser against it.
//
//   TOC byte:  bits 7..3 config (0-11 SILK, 12-15 hybrid, 16-31 CELT only)
//              bit 2 stereo, bits 1..0 frame count code (0: one frame, 1 and 2: two,
//              3: the count is in the low six bits of the next byte)
#include <cstddef>
#include <cstdint>

namespace qv {

constexpr bool opus_toc_is_celt_only(uint8_t toc) { return (toc >> 3) >= 16; }

// Samples per channel of one frame of this configuration at 48 kHz.
int opus_toc_frame_samples_48k(uint8_t toc);

// Samples per channel in the whole packet at `sample_rate`; -1 for an empty packet or a code-3
// packet without its count byte.
int opus_toc_packet_samples(const uint8_t* packet, size_t length, int sample_rate);

}  // namespace qv
