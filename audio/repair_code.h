#pragma once
// The fountain code behind the audio parity symbols, for the one message shape the audio
// stream uses: four blocks of `block_bytes` (the four data packets, zero-padded). Block ids
// 0-3 are the message blocks themselves, ids 4 and 5 the repair blocks the launcher decodes:
//
//   block 4 = 0x42*D0 + 0x3A*D1 + 0xDA*D2 + 0xA2*D3      over GF(2^8), polynomial 0x14D,
//   block 5 = 0x5D*D0 + 0x3E*D1 + 0xCC*D2 + 0xAF*D3      byte by byte
//
// Every 4x4 sub-matrix of the 6x4 generator is invertible, so any four distinct blocks give the
// message back. The calls mirror the published codec's (encoder over a message, encode by block
// id; decoder fed block by block until it reports success, then recover), so either can sit
// behind audioparity::encode_block and BlockDecoder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::audioparity {

enum class CodecResult {
    Success,
    NeedMore,      // decoder: fewer than four distinct blocks so far
    InvalidInput,  // sizes that are not a four-block message, missing buffers, a block id out of range
};

inline constexpr unsigned kMessageBlocks = 4;
inline constexpr unsigned kRepairBlocks = 2;
inline constexpr unsigned kBlockIds = kMessageBlocks + kRepairBlocks;

// Row `block_id` of the generator: the coefficients of D0..D3 (identity rows for ids 0-3).
std::array<uint8_t, kMessageBlocks> generator_row(unsigned block_id);

class RepairEncoder {
public:
    // `message` (4 x block_bytes, kept by pointer, not copied) must outlive the encoder.
    CodecResult create(const uint8_t* message, size_t message_bytes, size_t block_bytes);
    // Writes block `block_id` (0-5) into `out` (at least block_bytes); data_bytes = block_bytes.
    CodecResult encode(unsigned block_id, uint8_t* out, size_t out_bytes, size_t& data_bytes) const;

private:
    const uint8_t* message_ = nullptr;
    size_t block_bytes_ = 0;
};

class RepairDecoder {
public:
    CodecResult create(size_t message_bytes, size_t block_bytes);
    // Takes one block (exactly block_bytes). NeedMore until four distinct ids are held, then
    // Success (also for any block after that). A repeated id is ignored.
    CodecResult decode(unsigned block_id, const uint8_t* data, size_t data_bytes);
    // Solves for the message (4 x block_bytes) once decode reported Success.
    CodecResult recover(uint8_t* message, size_t message_bytes) const;

private:
    size_t block_bytes_ = 0;
    std::vector<uint8_t> blocks_;  // kBlockIds x block_bytes, filled by id
    std::array<bool, kBlockIds> held_{};
    unsigned held_count_ = 0;
};

}  // namespace qv::audioparity
