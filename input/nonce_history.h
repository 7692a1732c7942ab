#pragma once
// The last kCapacity nonces accepted under one input key, for the replay check. The 16-bit
// sequence window alone takes a captured datagram back once the sequence has moved on by more
// than half its range; a nonce never repeats under one key, so a repeat is always a replay.
//
// All memory is taken once at construction (about 1.5 MiB); insert and contains never allocate.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "input/input_packet.h"

namespace qv {

class NonceHistory {
public:
    static constexpr size_t kCapacity = 65536;

    NonceHistory();
    NonceHistory(const NonceHistory&) = delete;
    NonceHistory& operator=(const NonceHistory&) = delete;

    bool contains(const uint8_t nonce[kInputNonceSize]) const;
    // Records a nonce not yet contained; the oldest one is forgotten once kCapacity are held.
    void insert(const uint8_t nonce[kInputNonceSize]);
    void clear();
    size_t size() const { return count_; }

private:
    // Open addressing with linear probing over twice the capacity; a slot holds ring index + 1.
    static constexpr size_t kSlots = 2 * kCapacity;
    struct Entry {
        uint8_t nonce[kInputNonceSize];
        uint32_t home;  // the entry's first slot
    };

    uint32_t home_slot(const uint8_t nonce[kInputNonceSize]) const;
    size_t find_slot(const uint8_t nonce[kInputNonceSize], uint32_t home) const;  // kSlots when absent
    void erase_slot(size_t slot);

    std::unique_ptr<Entry[]> ring_;
    std::unique_ptr<uint32_t[]> slots_;
    size_t next_ = 0;  // ring position of the next insert (the oldest entry once full)
    size_t count_ = 0;
    uint8_t hash_key_[16];  // random per history, so peers cannot aim at one probe chain
};

}  // namespace qv
