#pragma once
// The three per-session keys handed to the launcher in session_ready.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

inline constexpr size_t kSessionKeySize = 32;

// How a session key is derived from the platform's 32-byte master key: libsodium's
// crypto_kdf_derive_from_key with this subkey id and 8-byte context. A launcher that knows the
// master key derives the same keys with the same call.
struct SessionKeyDerivation {
    uint64_t subkey_id;
    const char* context;  // exactly 8 characters
};
inline constexpr SessionKeyDerivation kVideoKeyDerivation{1, "qvvideo1"};
inline constexpr SessionKeyDerivation kAudioKeyDerivation{2, "qvaudio1"};
inline constexpr SessionKeyDerivation kInputKeyDerivation{3, "qvinput1"};

// One 32-byte session key from a 32-byte master key; false when libsodium refuses.
bool derive_session_key(const uint8_t master[kSessionKeySize], const SessionKeyDerivation& derivation,
                        uint8_t out[kSessionKeySize]);

// video: video stream sealing and the video sender's probe token;
// audio: audio stream sealing and the audio sender's probe token;
// input: input/feedback packet opening. 32 bytes each after a handshake.
struct SessionKeySet {
    std::vector<uint8_t> video;
    std::vector<uint8_t> audio;
    std::vector<uint8_t> input;

    SessionKeySet() = default;
    SessionKeySet(const SessionKeySet& other) = default;
    SessionKeySet& operator=(const SessionKeySet& other);
    ~SessionKeySet() { wipe(); }

    // Zeroes every key's bytes (the vectors keep their sizes).
    void wipe();
};

// Zeroes a byte vector's contents in a way the compiler cannot drop.
void wipe_bytes(std::vector<uint8_t>& bytes);

}  // namespace qv
