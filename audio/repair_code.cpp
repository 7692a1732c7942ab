#include "audio/repair_code.h"

#include <cstring>

#include "audio/gf256.h"

namespace qv::audioparity {
namespace {

constexpr std::array<std::array<uint8_t, kMessageBlocks>, kRepairBlocks> kRepairRows = {{
    {0x42, 0x3A, 0xDA, 0xA2},
    {0x5D, 0x3E, 0xCC, 0xAF},
}};

using Matrix = std::array<std::array<uint8_t, kMessageBlocks>, kMessageBlocks>;

// Gauss-Jordan elimination over GF(2^8); false when `m` is singular.
bool invert(Matrix m, Matrix& out) {
    Matrix r{};
    for (unsigned i = 0; i < kMessageBlocks; ++i) r[i][i] = 1;
    for (unsigned col = 0; col < kMessageBlocks; ++col) {
        unsigned pivot = col;
        while (pivot < kMessageBlocks && m[pivot][col] == 0) ++pivot;
        if (pivot == kMessageBlocks) return false;
        std::swap(m[pivot], m[col]);
        std::swap(r[pivot], r[col]);
        const uint8_t scale = gf256::inv(m[col][col]);
        for (unsigned j = 0; j < kMessageBlocks; ++j) {
            m[col][j] = gf256::mul(m[col][j], scale);
            r[col][j] = gf256::mul(r[col][j], scale);
        }
        for (unsigned row = 0; row < kMessageBlocks; ++row) {
            const uint8_t f = m[row][col];
            if (row == col || f == 0) continue;
            for (unsigned j = 0; j < kMessageBlocks; ++j) {
                m[row][j] ^= gf256::mul(f, m[col][j]);
                r[row][j] ^= gf256::mul(f, r[col][j]);
            }
        }
    }
    out = r;
    return true;
}

bool is_four_blocks(size_t message_bytes, size_t block_bytes) {
    return block_bytes > 0 && message_bytes == kMessageBlocks * block_bytes;
}

}  // namespace

std::array<uint8_t, kMessageBlocks> generator_row(unsigned block_id) {
    std::array<uint8_t, kMessageBlocks> row{};
    if (block_id < kMessageBlocks)
        row[block_id] = 1;
    else if (block_id < kBlockIds)
        row = kRepairRows[block_id - kMessageBlocks];
    return row;
}

CodecResult RepairEncoder::create(const uint8_t* message, size_t message_bytes, size_t block_bytes) {
    if (!message || !is_four_blocks(message_bytes, block_bytes)) return CodecResult::InvalidInput;
    message_ = message;
    block_bytes_ = block_bytes;
    return CodecResult::Success;
}

CodecResult RepairEncoder::encode(unsigned block_id, uint8_t* out, size_t out_bytes,
                                  size_t& data_bytes) const {
    data_bytes = 0;
    if (!message_ || !out || out_bytes < block_bytes_ || block_id >= kBlockIds)
        return CodecResult::InvalidInput;
    std::memset(out, 0, block_bytes_);
    const auto row = generator_row(block_id);
    for (unsigned i = 0; i < kMessageBlocks; ++i)
        gf256::mul_add(out, message_ + i * block_bytes_, row[i], block_bytes_);
    data_bytes = block_bytes_;
    return CodecResult::Success;
}

CodecResult RepairDecoder::create(size_t message_bytes, size_t block_bytes) {
    if (!is_four_blocks(message_bytes, block_bytes)) return CodecResult::InvalidInput;
    block_bytes_ = block_bytes;
    blocks_.assign(kBlockIds * block_bytes, 0);
    held_.fill(false);
    held_count_ = 0;
    return CodecResult::Success;
}

CodecResult RepairDecoder::decode(unsigned block_id, const uint8_t* data, size_t data_bytes) {
    if (block_bytes_ == 0 || !data || block_id >= kBlockIds || data_bytes != block_bytes_)
        return CodecResult::InvalidInput;
    if (!held_[block_id]) {
        std::memcpy(blocks_.data() + block_id * block_bytes_, data, block_bytes_);
        held_[block_id] = true;
        ++held_count_;
    }
    return held_count_ >= kMessageBlocks ? CodecResult::Success : CodecResult::NeedMore;
}

CodecResult RepairDecoder::recover(uint8_t* message, size_t message_bytes) const {
    if (!message || block_bytes_ == 0 || message_bytes != kMessageBlocks * block_bytes_)
        return CodecResult::InvalidInput;
    if (held_count_ < kMessageBlocks) return CodecResult::NeedMore;
    // Four held ids, message blocks first: the fewer repair rows, the less to solve.
    std::array<unsigned, kMessageBlocks> ids{};
    unsigned n = 0;
    for (unsigned id = 0; id < kBlockIds && n < kMessageBlocks; ++id)
        if (held_[id]) ids[n++] = id;
    Matrix m{};
    for (unsigned i = 0; i < kMessageBlocks; ++i) m[i] = generator_row(ids[i]);
    Matrix inverse{};
    if (!invert(m, inverse)) return CodecResult::InvalidInput;
    std::memset(message, 0, message_bytes);
    for (unsigned out = 0; out < kMessageBlocks; ++out) {
        uint8_t* dst = message + out * block_bytes_;
        for (unsigned i = 0; i < kMessageBlocks; ++i)
            gf256::mul_add(dst, blocks_.data() + ids[i] * block_bytes_, inverse[out][i], block_bytes_);
    }
    return CodecResult::Success;
}

}  // namespace qv::audioparity
