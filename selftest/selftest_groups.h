#pragma once
// The seven check groups of --selftest, each printing its title and its checks into a report.
// Groups do not depend on each other; a group ends early only where its first check cannot be
// built on (no encoder, no Opus decoder).
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "encode/video_encoder.h"
#include "selftest/check_report.h"

namespace qv {

// Opens the encoder for a group; the agent's own is VideoEncoder::init. A test passes one that
// fails, as on a machine whose FFmpeg has no libx264.
using EncoderOpener = std::function<bool(VideoEncoder&, const EncoderSettings&)>;
bool open_video_encoder(VideoEncoder& encoder, const EncoderSettings& settings);

// What group [5] built, for a caller that holds it against reference vectors.
struct ParityTrace {
    std::array<std::vector<uint8_t>, 4> frames;          // the four data packets of the block
    std::array<std::vector<uint8_t>, 2> repair_symbols;  // shard_len bytes each, after the shard header
    std::vector<std::vector<uint8_t>> recovered;         // what the 2+2 decoder rebuilt
};

// [1] a key frame through the packetizer, sealing and opening.
void check_packet_roundtrip(CheckReport& report);
// [2] session-key derivation from a test master key; prints the video subkey.
void check_key_derivation(CheckReport& report);
// [3] the sealed input packet.
void check_input_packet(CheckReport& report);
// [4] synthetic capture through the H.264 encoder and the packetizer.
void check_capture_encode(CheckReport& report, const EncoderOpener& open_encoder);
// [5] audio parity: nonces, a 4:2 block, its guards, the block rules and QV_AUDIO_PARITY
// (whose value is put back afterwards).
void check_audio_parity(CheckReport& report, ParityTrace* trace = nullptr);
// [6] reference-frame invalidation: wire, policy, backend gate and QV_MEDIA_RFI.
void check_reference_invalidation(CheckReport& report, const EncoderOpener& open_encoder);
// [7] the low-delay Opus settings and what libopus's decoder makes of the packets.
void check_low_delay_audio(CheckReport& report);

}  // namespace qv
