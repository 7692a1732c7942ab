#include "input/input_packet.h"

#include <sodium.h>

namespace qv {

void make_input_nonce(uint32_t salt, uint64_t counter, uint8_t nonce[kInputNonceSize]) {
    store_le32(nonce, salt);
    store_le64(nonce + 4, counter);
}

bool seal_input_datagram(const InputPacket& packet, const uint8_t key[kInputKeySize],
                         const uint8_t nonce[kInputNonceSize], uint8_t out[kInputDatagramSize]) {
    if (sodium_init() < 0) return false;
    uint8_t plain[sizeof(InputPacket)];
    std::memcpy(plain, &packet, sizeof(plain));
    std::memcpy(out, nonce, kInputNonceSize);
    unsigned long long sealed = 0;
    const int rc = crypto_aead_chacha20poly1305_ietf_encrypt(out + kInputNonceSize, &sealed, plain,
                                                             sizeof(plain), nullptr, 0, nullptr, nonce, key);
    return rc == 0 && sealed == sizeof(InputPacket) + kInputTagSize;
}

bool seal_input_datagram(InputPacket packet, const uint8_t key[kInputKeySize], uint32_t salt,
                         uint64_t sequence, uint8_t out[kInputDatagramSize]) {
    packet.seq = uint16_t(sequence);
    uint8_t nonce[kInputNonceSize];
    make_input_nonce(salt, sequence, nonce);
    return seal_input_datagram(packet, key, nonce, out);
}

bool open_input_datagram(const uint8_t* datagram, size_t length, const uint8_t key[kInputKeySize],
                         InputPacket& out) {
    if (length != kInputDatagramSize) return false;
    uint8_t plain[sizeof(InputPacket)];
    unsigned long long opened = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain, &opened, nullptr, datagram + kInputNonceSize,
                                                  length - kInputNonceSize, nullptr, 0, datagram, key) != 0 ||
        opened != sizeof(plain)) {
        return false;
    }
    std::memcpy(&out, plain, sizeof(plain));
    return true;
}

}  // namespace qv
