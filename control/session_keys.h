#pragma once
// The three per-session keys handed to the launcher in session_ready.
#include <cstdint>
#include <vector>

namespace qv {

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
