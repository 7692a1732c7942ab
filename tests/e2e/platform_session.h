#pragma once
// What the platform backend sends to rent the PC out: a fresh master key and the
// prepare_session message that carries it.
#include <sodium.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace qv::e2e {

struct MasterKey {
    unsigned char bytes[32];
    std::string base64;
    std::string hex;
    MasterKey() {
        randombytes_buf(bytes, sizeof bytes);
        char b64[64];
        sodium_bin2base64(b64, sizeof b64, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
        base64 = b64;
        char h[65];
        sodium_bin2hex(h, sizeof h, bytes, sizeof bytes);
        hex = h;
    }
    // What the launcher reports for the key derived with (id, context): the first 8 bytes of its
    // SHA-256 in hex.
    std::string derived_fingerprint(uint64_t id, const char* context) const {
        unsigned char key[32], digest[32];
        crypto_kdf_derive_from_key(key, sizeof key, id, context, bytes);
        crypto_hash_sha256(digest, key, sizeof key);
        char h[17];
        sodium_bin2hex(h, sizeof h, digest, 8);
        return h;
    }
};

inline nlohmann::json prepare_session(const std::string& id, const MasterKey& key,
                                      const std::string& token_hash) {
    return {{"type", "prepare_session"},
            {"session_id", id},
            {"client_id", "player-1"},
            {"encryption_key", key.base64},
            {"session_token_sha256", token_hash},
            {"max_duration_sec", 600},
            {"constraints",
             {{"codec", "h264"}, {"resolution", "320x240"}, {"max_fps", 30}, {"bitrate_kbps", 2000}}}};
}

}  // namespace qv::e2e
