// Group [5]: the audio parity scheme on one block, from the sender's nonces to the receiver's
// rebuild, and its environment switch.
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_parity.h"
#include "audio/parity_block.h"
#include "net/encryption.h"
#include "net/packetizer.h"
#include "selftest/selftest_groups.h"

namespace qv {
namespace {

using namespace audioparity;

constexpr size_t kFrameLengths[kDataShards] = {180, 240, 210, 200};
constexpr uint32_t kBlockBase = 4000;  // a multiple of four: slot 0
constexpr uint64_t kFirstTimestampUs = 2'000'000;
constexpr uint64_t kFrameSpacingUs = 5'000;

// Frame k starts at 3 + 7k and adds 13 per byte.
std::vector<uint8_t> test_frame(unsigned k, size_t length) {
    std::vector<uint8_t> frame(length);
    for (size_t i = 0; i < length; ++i) frame[i] = uint8_t(3 + 7 * k + 13 * i);
    return frame;
}

// Puts the variable's value back (or removes it again) when the group ends.
class SavedVariable {
public:
    explicit SavedVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) value_ = value;
    }
    ~SavedVariable() {
        if (value_)
            setenv(name_, value_->c_str(), 1);
        else
            unsetenv(name_);
    }
    SavedVariable(const SavedVariable&) = delete;
    SavedVariable& operator=(const SavedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> value_;
};

struct Nonces {
    uint8_t data[kNonceSize];
    uint8_t repair[kRepairShards][kNonceSize];
};

Nonces block_nonces() {
    Nonces n{};
    Encryption::build_nonce(data_packet_header(kBlockBase, kFirstTimestampUs), n.data);
    for (unsigned r = 0; r < kRepairShards; ++r) {
        const PacketHeader h = parity_symbol_header(kBlockBase, r, kFirstTimestampUs + 3 * kFrameSpacingUs);
        build_nonce(h.stream, h.frame_id, h.index, h.flags, n.repair[r]);
    }
    return n;
}

void check_nonces(CheckReport& report) {
    const Nonces n = block_nonces();
    report.check(std::memcmp(n.repair[0], n.data, kNonceSize) != 0,
                 "parity nonce pad 0xA5C3 separates repair 0 from data base");
    report.check(std::memcmp(n.repair[0], n.repair[1], kNonceSize) != 0,
                 "repair 0 and repair 1 nonces differ");
    bool pads = n.data[10] == 0x00 && n.data[11] == 0x00;
    for (const auto& r : n.repair) pads = pads && r[10] == 0xC3 && r[11] == 0xA5;
    if (!report.check(pads, "data pad 0x0000, parity pad 0xA5C3 little-endian"))
        report.detail("data nonce ends %02x %02x, repair nonces end %02x %02x and %02x %02x", n.data[10],
                      n.data[11], n.repair[0][10], n.repair[0][11], n.repair[1][10], n.repair[1][11]);
}

// Seals shard r as its parity symbol and opens it again: under the nonce the parity rule
// gives, and not under the same nonce without the pad. Null when it does, else what went wrong.
const char* shard_seal_fault(const Encryption& encryption, const uint8_t* key, unsigned r,
                             const uint8_t* shard, size_t length) {
    const PacketHeader header = parity_symbol_header(kBlockBase, r, kFirstTimestampUs + 3 * kFrameSpacingUs);
    std::vector<uint8_t> sealed(length + kAeadTagSize), opened(length + kAeadTagSize);
    size_t sealed_length = 0, opened_length = 0;
    if (!encryption.encrypt_packet(header, shard, length, sealed.data(), sealed_length) ||
        sealed_length != length + kAeadTagSize)
        return "sealing failed";
    if (!decrypt_packet_with_key(key, header, sealed.data(), sealed_length, opened.data(), opened_length) ||
        opened_length != length || std::memcmp(opened.data(), shard, length) != 0)
        return "the sealed symbol did not open to its bytes";
    uint8_t ad[kPacketHeaderSize], nonce[kNonceSize];
    write_header(header, ad);
    build_nonce(header.stream, header.frame_id, header.index, header.flags, nonce);
    unsigned long long plain_length = 0;
    const bool opens_with_pad =
        crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &plain_length, nullptr, sealed.data(),
                                                  sealed_length, ad, sizeof ad, nonce, key) == 0;
    nonce[10] = nonce[11] = 0;
    const bool opens_without_pad =
        crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &plain_length, nullptr, sealed.data(),
                                                  sealed_length, ad, sizeof ad, nonce, key) == 0;
    if (!opens_with_pad) return "the symbol was not sealed under the parity nonce";
    return opens_without_pad ? "the symbol also opens without the pad" : nullptr;
}

struct EncodedBlock {
    std::array<std::vector<uint8_t>, kRepairShards> shards;
    bool ok = false;
};

EncodedBlock encode_test_block(CheckReport& report,
                               const std::array<std::vector<uint8_t>, kDataShards>& frames) {
    EncodedBlock block;
    const uint8_t* data[kDataShards];
    for (unsigned k = 0; k < kDataShards; ++k) data[k] = frames[k].data();
    for (auto& s : block.shards) s.assign(kShardBufferSize, 0);
    uint8_t* out[kRepairShards] = {block.shards[0].data(), block.shards[1].data()};
    size_t out_lengths[kRepairShards] = {};
    const Guard guard = encode_block(data, kFrameLengths, out, out_lengths);
    const size_t want = kShardHeaderSize + frames[1].size();
    block.ok = guard == Guard::Ok && out_lengths[0] == want && out_lengths[1] == want;
    if (!report.check(block.ok, "4 frames encode into 2 repair payloads"))
        report.detail("encode_block: %s, payloads of %zu and %zu bytes (want %zu)", guard_name(guard),
                      out_lengths[0], out_lengths[1], want);
    for (unsigned r = 0; r < kRepairShards; ++r) block.shards[r].resize(block.ok ? out_lengths[r] : 0);
    return block;
}

void check_seals(CheckReport& report, const Encryption& encryption, const uint8_t* key,
                 const EncodedBlock& block) {
    const char* fault = block.ok ? nullptr : "no repair payloads to seal";
    unsigned symbol = 0;
    for (; symbol < kRepairShards && !fault; ++symbol)
        fault = shard_seal_fault(encryption, key, symbol, block.shards[symbol].data(),
                                 block.shards[symbol].size());
    if (!report.check(!fault, "repair symbols encrypt/decrypt with the 0xA5C3 nonce pad")) {
        if (block.ok)
            report.detail("repair symbol %u: %s", symbol - 1, fault);
        else
            report.detail("%s", fault);
    }
}

void check_recovery(CheckReport& report, const std::array<std::vector<uint8_t>, kDataShards>& frames,
                    const EncodedBlock& block, const BlockRecovery& recover, ParityTrace* trace) {
    ShardHeader headers[kRepairShards] = {};
    const Guard parsed =
        block.ok ? parse_shard(block.shards[0].data(), block.shards[0].size(), headers[0]) : Guard::Truncated;
    const ShardHeader& h = headers[0];
    const bool layout = parsed == Guard::Ok && h.shard_len == 240 && h.data_count == kDataShards &&
                        h.repair_count == kRepairShards && h.repair_index == 0 && h.version == kShardVersion;
    if (!report.check(layout, "repair header fields are the wire format's 16-byte layout"))
        report.detail("parse_shard: %s; shard_len %u, %u data, %u repair, index %u, version %u",
                      guard_name(parsed), unsigned(h.shard_len), unsigned(h.data_count),
                      unsigned(h.repair_count), unsigned(h.repair_index), unsigned(h.version));

    // Data packets 0 and 1 arrived, 2 and 3 were lost: the two repair symbols stand in.
    std::vector<std::vector<uint8_t>> rebuilt;
    bool recovered =
        layout && parse_shard(block.shards[1].data(), block.shards[1].size(), headers[1]) == Guard::Ok;
    BlockDecoder decoder;
    recovered = recovered && decoder.init_from(h);
    for (unsigned k = 0; k < 2 && recovered; ++k)
        recovered = decoder.add(false, k, h, frames[k].data(), frames[k].size()) == Guard::Ok;
    for (unsigned r = 0; r < kRepairShards && recovered; ++r) {
        recovered = decoder.add(true, r, headers[r], block.shards[r].data() + kShardHeaderSize,
                                block.shards[r].size() - kShardHeaderSize) == Guard::Ok;
        if (trace)
            trace->repair_symbols[r].assign(block.shards[r].begin() + kShardHeaderSize,
                                            block.shards[r].end());
    }
    recovered =
        recovered && decoder.can_recover() && recover(decoder, rebuilt) && rebuilt.size() == kDataShards;
    report.check(recovered, "2+2 block recovers");

    bool identical = recovered;
    for (unsigned k = 2; k < kDataShards && identical; ++k)
        identical = rebuilt[k].size() == h.orig_len[k] && rebuilt[k] == frames[k];
    if (!report.check(identical, "recovered frames are byte-identical, orig_len honoured") && recovered)
        report.detail("rebuilt frames of %zu and %zu bytes (orig_len %u and %u)", rebuilt[2].size(),
                      rebuilt[3].size(), unsigned(h.orig_len[2]), unsigned(h.orig_len[3]));
    if (trace) trace->recovered = rebuilt;
}

// The audio stream's block rules, fed the four frames in order.
ParityBlock::Outcome run_block(ParityBlock& block,
                               const std::array<std::vector<uint8_t>, kDataShards>& frames,
                               bool& pending_until_last) {
    ParityBlock::Outcome outcome = ParityBlock::Outcome::Pending;
    pending_until_last = true;
    for (unsigned k = 0; k < kDataShards; ++k) {
        outcome = block.add(kBlockBase + k, frames[k].data(), frames[k].size(),
                            kFirstTimestampUs + k * kFrameSpacingUs);
        if (k + 1 < kDataShards)
            pending_until_last = pending_until_last && outcome == ParityBlock::Outcome::Pending;
    }
    return outcome;
}

void check_block_rules(CheckReport& report, const std::array<std::vector<uint8_t>, kDataShards>& frames) {
    ParityBlock block;
    bool pending = false;
    const uint64_t slot3_us = kFirstTimestampUs + 3 * kFrameSpacingUs;
    const bool closed = run_block(block, frames, pending) == ParityBlock::Outcome::SendParity;
    bool stamped = closed && block.base() == kBlockBase && block.timestamp_us() == slot3_us;
    for (unsigned r = 0; r < kRepairShards && stamped; ++r)
        stamped = parity_symbol_header(block.base(), r, block.timestamp_us()).timestamp_us == slot3_us;
    if (!report.check(pending && closed && stamped,
                      "4 frames form a block; repair ts is slot 3's capture ts"))
        report.detail("block %s after four frames, base %u, timestamp %llu us (want %llu)",
                      closed ? "closed" : "not closed for parity", block.base(),
                      (unsigned long long)block.timestamp_us(), (unsigned long long)slot3_us);

    std::array<std::vector<uint8_t>, kDataShards> with_long_frame = frames;
    with_long_frame[2] = test_frame(2, kMaxParityPacket + 1);
    ParityBlock long_block;
    const bool skipped = run_block(long_block, with_long_frame, pending) == ParityBlock::Outcome::SkipParity;
    if (!report.check(pending && skipped, "a frame over 1100 B completes the block but skips parity"))
        report.detail(pending ? "the block did not close without parity"
                              : "the block did not take four frames");

    const std::vector<uint8_t> oversized = test_frame(1, kMaxShardLen + 1);
    const uint8_t* data[kDataShards] = {frames[0].data(), oversized.data(), frames[2].data(),
                                        frames[3].data()};
    const size_t lengths[kDataShards] = {frames[0].size(), oversized.size(), frames[2].size(),
                                         frames[3].size()};
    std::vector<uint8_t> shards[kRepairShards] = {std::vector<uint8_t>(kShardBufferSize + 1),
                                                  std::vector<uint8_t>(kShardBufferSize + 1)};
    uint8_t* out[kRepairShards] = {shards[0].data(), shards[1].data()};
    size_t out_lengths[kRepairShards] = {};
    const Guard guard = encode_block(data, lengths, out, out_lengths);
    if (!report.check(guard != Guard::Ok, "shard larger than 1146 B is refused"))
        report.detail("encode_block accepted a %zu-byte frame", oversized.size());
}

void check_switch(CheckReport& report) {
    const SavedVariable saved("QV_AUDIO_PARITY");
    unsetenv("QV_AUDIO_PARITY");
    report.check(!audio_parity_enabled(), "QV_AUDIO_PARITY unset keeps parity off");
    setenv("QV_AUDIO_PARITY", "1", 1);
    report.check(audio_parity_enabled(), "QV_AUDIO_PARITY=1 enables parity");
}

}  // namespace

bool recover_as_the_launcher(const BlockDecoder& decoder, std::vector<std::vector<uint8_t>>& packets) {
    return decoder.recover(packets);
}

void check_audio_parity(CheckReport& report, ParityTrace* trace, const BlockRecovery& recover) {
    report.line("[5] P6 audio parity: nonce separation + 4:2 roundtrip");
    static_assert(PacketFlags::AUDIO_PARITY == 0x20 &&
                  (PacketFlags::AUDIO_PARITY & PacketFlags::FEC_PACKET) == 0);
    report.fixed("AUDIO_PARITY is 0x20 and never aliases FEC_PACKET");
    static_assert(kDataShards == 4 && kRepairShards == 2 && kShardHeaderSize == 16 && kMaxShardLen == 1146 &&
                  kMaxShardLen + kShardHeaderSize == kPayloadSize && kMaxParityPacket == 1100 &&
                  kParityNoncePad == 0xA5C3);
    report.fixed("4:2 geometry and byte guards match the wire format");

    std::array<std::vector<uint8_t>, kDataShards> frames;
    for (unsigned k = 0; k < kDataShards; ++k) frames[k] = test_frame(k, kFrameLengths[k]);
    if (trace) trace->frames = frames;

    check_nonces(report);
    uint8_t key[kMediaKeySize];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = uint8_t(0x5A ^ i);
    Encryption encryption;
    report.check(encryption.set_key(key, sizeof key), "parity test key set");
    const EncodedBlock block = encode_test_block(report, frames);
    check_seals(report, encryption, key, block);
    sodium_memzero(key, sizeof key);
    check_recovery(report, frames, block, recover, trace);
    check_block_rules(report, frames);
    check_switch(report);
}

}  // namespace qv
