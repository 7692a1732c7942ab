#pragma once
// ChaCha20-Poly1305 (IETF) sealing of media payloads. The 22 header bytes are the
// associated data; the nonce comes from the header (see build_nonce) and is never sent.
#include <cstddef>
#include <cstdint>

#include "net/packet_header.h"

namespace qv {

// The media nonce from its fields: stream (LE32), frame_id (LE32), index (LE16), then the
// parity pad 0xA5C3 (LE) when flags has AUDIO_PARITY, else 0. Other flag bits do not enter.
void build_media_nonce(uint32_t stream, uint32_t frame_id, uint16_t index, uint8_t flags,
                       uint8_t nonce[kNonceSize]);

// One per keyed stream; never copied or shared. The key is wiped on destruction.
class Encryption {
public:
    Encryption();
    ~Encryption();
    Encryption(const Encryption&) = delete;
    Encryption& operator=(const Encryption&) = delete;

    // Only 32-byte keys are taken; a wrong length logs and keeps any earlier key.
    bool set_key(const uint8_t* key, size_t length);
    bool has_key() const { return key_set_; }

    static void build_nonce(const PacketHeader& header, uint8_t nonce[kNonceSize]);

    // Seals `plaintext` into `out` (room for length + 16 bytes; `out` may equal `plaintext`
    // for in-place sealing). Without a key: out_length = 0 and false, silently.
    bool encrypt_packet(const PacketHeader& header, const uint8_t* plaintext, size_t length, uint8_t* out,
                        size_t& out_length) const;

private:
    uint8_t key_[kMediaKeySize];
    bool key_set_ = false;
};

// Opens a sealed payload (ciphertext + 16-byte tag) under `key` (32 bytes) with the
// header as associated data. False, without a log line, on short input or a failed tag.
// `out` needs ciphertext_length - 16 bytes.
bool decrypt_packet_with_key(const uint8_t* key, const PacketHeader& header, const uint8_t* ciphertext,
                             size_t ciphertext_length, uint8_t* out, size_t& out_length);

}  // namespace qv
