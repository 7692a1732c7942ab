#include "control/session_keys.h"

#include <sodium.h>

namespace qv {

static_assert(kSessionKeySize == crypto_kdf_KEYBYTES);

bool derive_session_key(const uint8_t master[kSessionKeySize], const SessionKeyDerivation& derivation,
                        uint8_t out[kSessionKeySize]) {
    return crypto_kdf_derive_from_key(out, kSessionKeySize, derivation.subkey_id, derivation.context,
                                      master) == 0;
}

void wipe_bytes(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void SessionKeySet::wipe() {
    wipe_bytes(video);
    wipe_bytes(audio);
    wipe_bytes(input);
}

SessionKeySet& SessionKeySet::operator=(const SessionKeySet& other) {
    if (this == &other) return *this;
    // A vector may drop its old buffer on assignment; wipe it first so no key lingers.
    wipe();
    video = other.video;
    audio = other.audio;
    input = other.input;
    return *this;
}

}  // namespace qv
