#include "net/encryption.h"

#include <sodium.h>

#include <cstring>

#include "core/byte_order.h"
#include "core/log.h"

namespace qv {

void build_media_nonce(uint32_t stream, uint32_t frame_id, uint16_t index, uint8_t flags,
                       uint8_t nonce[kNonceSize]) {
    store_le32(nonce, stream);
    store_le32(nonce + 4, frame_id);
    store_le16(nonce + 8, index);
    store_le16(nonce + 10, (flags & PacketFlags::AUDIO_PARITY) ? kParityNoncePad : uint16_t(0));
}

Encryption::Encryption() {
    std::memset(key_, 0, sizeof key_);
    if (sodium_init() < 0) QV_LOG_ERROR("Encryption: libsodium initialization failed");
}

Encryption::~Encryption() { sodium_memzero(key_, sizeof key_); }

bool Encryption::set_key(const uint8_t* key, size_t length) {
    if (key == nullptr || length != kMediaKeySize) {
        QV_LOG_ERROR("Encryption: invalid key size %zu (expected %u)", length,
                     unsigned(kMediaKeySize));
        return false;
    }
    std::memcpy(key_, key, kMediaKeySize);
    key_set_ = true;
    QV_LOG_INFO("Encryption: key set");
    return true;
}

void Encryption::build_nonce(const PacketHeader& header, uint8_t nonce[kNonceSize]) {
    build_media_nonce(header.stream, header.frame_id, header.index, header.flags, nonce);
}

bool Encryption::encrypt_packet(const PacketHeader& header, const uint8_t* plaintext, size_t length, uint8_t* out,
                                size_t& out_length) const {
    out_length = 0;
    if (!key_set_) return false;
    uint8_t nonce[kNonceSize];
    uint8_t ad[kPacketHeaderSize];
    build_nonce(header, nonce);
    write_header(header, ad);
    unsigned long long sealed = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out, &sealed, plaintext, length, ad, sizeof ad, nullptr, nonce,
                                                  key_) != 0) {
        QV_LOG_ERROR("Encryption: ietf_encrypt failed");
        return false;
    }
    out_length = size_t(sealed);
    return true;
}

bool decrypt_packet_with_key(const uint8_t* key, const PacketHeader& header, const uint8_t* ciphertext,
                             size_t ciphertext_length, uint8_t* out, size_t& out_length) {
    out_length = 0;
    if (key == nullptr || ciphertext_length < kAeadTagSize) return false;
    uint8_t nonce[kNonceSize];
    uint8_t ad[kPacketHeaderSize];
    Encryption::build_nonce(header, nonce);
    write_header(header, ad);
    unsigned long long opened = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &opened, nullptr, ciphertext, ciphertext_length, ad, sizeof ad,
                                                  nonce, key) != 0)
        return false;
    out_length = size_t(opened);
    return true;
}

}  // namespace qv
