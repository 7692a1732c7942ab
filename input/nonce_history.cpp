#include "input/nonce_history.h"

#include <sodium.h>

#include <cstring>

namespace qv {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
static_assert((NonceHistory::kCapacity & (NonceHistory::kCapacity - 1)) == 0);

NonceHistory::NonceHistory() : ring_(new Entry[kCapacity]), slots_(new uint32_t[kSlots]) {
    if (sodium_init() >= 0)
        randombytes_buf(hash_key_, sizeof hash_key_);
    else
        std::memset(hash_key_, 0x5a, sizeof hash_key_);  // still correct, only predictable
    clear();
}

void NonceHistory::clear() {
    std::memset(slots_.get(), 0, kSlots * sizeof(uint32_t));
    next_ = 0;
    count_ = 0;
}

uint32_t NonceHistory::home_slot(const uint8_t nonce[kInputNonceSize]) const {
    uint8_t hash[crypto_shorthash_BYTES];
    crypto_shorthash(hash, nonce, kInputNonceSize, hash_key_);
    uint32_t h;
    std::memcpy(&h, hash, sizeof h);
    return h & uint32_t(kSlots - 1);
}

size_t NonceHistory::find_slot(const uint8_t nonce[kInputNonceSize], uint32_t home) const {
    for (size_t i = home;; i = (i + 1) & (kSlots - 1)) {
        const uint32_t held = slots_[i];
        if (held == 0) return kSlots;
        if (std::memcmp(ring_[held - 1].nonce, nonce, kInputNonceSize) == 0) return i;
    }
}

bool NonceHistory::contains(const uint8_t nonce[kInputNonceSize]) const {
    return find_slot(nonce, home_slot(nonce)) != kSlots;
}

// Backward-shift deletion: later members of the probe chain move up, so lookups never need
// tombstones and the table never fills with them.
void NonceHistory::erase_slot(size_t slot) {
    size_t hole = slot;
    for (size_t i = (slot + 1) & (kSlots - 1); slots_[i] != 0; i = (i + 1) & (kSlots - 1)) {
        const size_t home = ring_[slots_[i] - 1].home;
        // The entry at i may fill the hole unless its home lies cyclically in (hole, i].
        const bool home_after_hole = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (home_after_hole) continue;
        slots_[hole] = slots_[i];
        hole = i;
    }
    slots_[hole] = 0;
}

void NonceHistory::insert(const uint8_t nonce[kInputNonceSize]) {
    Entry& entry = ring_[next_];
    if (count_ == kCapacity) {
        const size_t oldest = find_slot(entry.nonce, entry.home);
        if (oldest != kSlots) erase_slot(oldest);
    } else {
        ++count_;
    }
    std::memcpy(entry.nonce, nonce, kInputNonceSize);
    entry.home = home_slot(nonce);
    size_t i = entry.home;
    while (slots_[i] != 0) i = (i + 1) & (kSlots - 1);
    slots_[i] = uint32_t(next_ + 1);
    next_ = (next_ + 1) & (kCapacity - 1);
}

}  // namespace qv
