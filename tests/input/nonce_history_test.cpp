#include "input/nonce_history.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "core/byte_order.h"

namespace qv {
namespace {

std::vector<uint8_t> nonce_of(uint64_t n) {
    std::vector<uint8_t> nonce(kInputNonceSize, 0xEE);
    store_le64(nonce.data() + 4, n);
    return nonce;
}

TEST(NonceHistory, HoldsExactlyTheLastCapacityNonces) {
    NonceHistory history;
    constexpr uint64_t kCap = NonceHistory::kCapacity;
    // Three times round the ring: eviction and probe-chain repair run all the time.
    constexpr uint64_t kTotal = 3 * kCap + 12345;
    for (uint64_t n = 0; n < kTotal; ++n) {
        const auto nonce = nonce_of(n);
        ASSERT_FALSE(history.contains(nonce.data())) << n;
        history.insert(nonce.data());
        ASSERT_TRUE(history.contains(nonce.data())) << n;
    }
    EXPECT_EQ(history.size(), kCap);
    // Every one of the newest kCapacity is there, and none older.
    for (uint64_t n = kTotal - kCap; n < kTotal; ++n) ASSERT_TRUE(history.contains(nonce_of(n).data())) << n;
    for (uint64_t n = 0; n < kTotal - kCap; ++n) ASSERT_FALSE(history.contains(nonce_of(n).data())) << n;

    history.clear();
    EXPECT_EQ(history.size(), 0u);
    EXPECT_FALSE(history.contains(nonce_of(kTotal - 1).data()));
    history.insert(nonce_of(7).data());
    EXPECT_TRUE(history.contains(nonce_of(7).data()));
}

TEST(NonceHistory, RandomNoncesDifferingInOneByte) {
    ASSERT_GE(sodium_init(), 0);
    NonceHistory history;
    uint8_t base[kInputNonceSize];
    randombytes_buf(base, sizeof base);
    history.insert(base);
    for (size_t i = 0; i < kInputNonceSize; ++i) {
        uint8_t near[kInputNonceSize];
        std::memcpy(near, base, sizeof near);
        near[i] ^= 0x01;
        EXPECT_FALSE(history.contains(near)) << "byte " << i;
    }
    EXPECT_TRUE(history.contains(base));
}

}  // namespace
}  // namespace qv
