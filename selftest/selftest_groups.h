#pragma once
// The seven check groups of --selftest, each printing its title and its checks into a report.
// Groups do not depend on each other; a group ends early only where its first check cannot be
// built on (no encoder, no Opus decoder).
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "audio/audio_encoder.h"
#include "audio/audio_parity.h"
#include "encode/video_encoder.h"
#include "input/input_packet.h"
#include "net/encryption.h"
#include "net/packetizer.h"
#include "selftest/check_report.h"

namespace qv {

// Opens the encoder for a group; the agent's own is VideoEncoder::init. A test passes one that
// fails, as on a machine whose FFmpeg has no libx264.
using EncoderOpener = std::function<bool(VideoEncoder&, const EncoderSettings&)>;
bool open_video_encoder(VideoEncoder& encoder, const EncoderSettings& settings);

// The components groups [1], [3], [5] and [7] put to the test: the agent's own, unless a test
// hands in a broken one to see that the group fails it.

// [1]: cutting a frame into media packets (the packetizer at ratio 0), sealing one, opening one.
void packetize_as_the_agent(const FrameRef& frame, uint32_t stream, std::vector<OutgoingPacket>& out);
bool seal_as_the_agent(const Encryption& encryption, const PacketHeader& header, const uint8_t* plain,
                       size_t length, uint8_t* out, size_t& out_length);
struct MediaPacketPath {
    std::function<void(const FrameRef&, uint32_t stream, std::vector<OutgoingPacket>&)> packetize =
        packetize_as_the_agent;
    std::function<bool(const Encryption&, const PacketHeader&, const uint8_t* plain, size_t length,
                       uint8_t* out, size_t& out_length)>
        seal = seal_as_the_agent;
    std::function<bool(const uint8_t* key, const PacketHeader&, const uint8_t* sealed, size_t length,
                       uint8_t* out, size_t& out_length)>
        open = decrypt_packet_with_key;
};

// [3]: the launcher's sealing of an input datagram and the agent's opening of it.
bool seal_input_as_the_launcher(const InputPacket& packet, const uint8_t* key, const uint8_t* nonce,
                                uint8_t* datagram);
struct InputDatagramPath {
    std::function<bool(const InputPacket&, const uint8_t* key, const uint8_t* nonce, uint8_t* datagram)>
        seal = seal_input_as_the_launcher;
    std::function<bool(const uint8_t* datagram, size_t length, const uint8_t* key, InputPacket& out)> open =
        open_input_datagram;
};

// [5]: the receiver's rebuild of a block's four packets from the shards its decoder holds.
using BlockRecovery =
    std::function<bool(const audioparity::BlockDecoder&, std::vector<std::vector<uint8_t>>& packets)>;
bool recover_as_the_launcher(const audioparity::BlockDecoder& decoder,
                             std::vector<std::vector<uint8_t>>& packets);

// [7]: the Opus encoder opened with a rate, channels and bitrate.
using AudioEncoderOpener = std::function<bool(AudioEncoder&, int sample_rate, int channels, int bitrate)>;
bool open_audio_encoder(AudioEncoder& encoder, int sample_rate, int channels, int bitrate);

struct SelftestComponents {
    MediaPacketPath media;
    InputDatagramPath input;
    BlockRecovery recover_block = recover_as_the_launcher;
    AudioEncoderOpener open_audio = open_audio_encoder;
};

// What group [5] built, for a caller that holds it against reference vectors.
struct ParityTrace {
    std::array<std::vector<uint8_t>, 4> frames;          // the four data packets of the block
    std::array<std::vector<uint8_t>, 2> repair_symbols;  // shard_len bytes each, after the shard header
    std::vector<std::vector<uint8_t>> recovered;         // what the 2+2 decoder rebuilt
};

// [1] a key frame through the packetizer, sealing and opening.
void check_packet_roundtrip(CheckReport& report, const MediaPacketPath& path = {});
// [2] session-key derivation from a test master key; prints the video subkey.
void check_key_derivation(CheckReport& report);
// [3] the sealed input packet.
void check_input_packet(CheckReport& report, const InputDatagramPath& path = {});
// [4] synthetic capture through the H.264 encoder and the packetizer.
void check_capture_encode(CheckReport& report, const EncoderOpener& open_encoder);
// [5] audio parity: nonces, a 4:2 block, its guards, the block rules and QV_AUDIO_PARITY
// (whose value is put back afterwards).
void check_audio_parity(CheckReport& report, ParityTrace* trace = nullptr,
                        const BlockRecovery& recover = recover_as_the_launcher);
// [6] reference-frame invalidation: wire, policy, backend gate and QV_MEDIA_RFI.
void check_reference_invalidation(CheckReport& report, const EncoderOpener& open_encoder);
// [7] the low-delay Opus settings and what libopus's decoder makes of the packets.
void check_low_delay_audio(CheckReport& report, const AudioEncoderOpener& open_encoder = open_audio_encoder);

}  // namespace qv
