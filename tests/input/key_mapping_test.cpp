#include "input/key_mapping.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct KeyCase {
    uint16_t vk;
    uint8_t scan;
    bool extended;
    int code;
};

TEST(KeyMapping, RulesInOrder) {
    const KeyCase kCases[] = {
        {0x00, 0x1E, false, 30},  // scan code is the Linux code
        {0x41, 0x00, false, 30},  // 'A' by virtual key
        {0x42, 0x00, false, 48},  // 'B' is not 31: the letters follow the keyboard rows
        {0x5A, 0x00, false, 44},  // 'Z'
        {0x00, 0x48, true, 103},  // extended up arrow
        {0x26, 0x48, true, 103},  //
        {0x41, 0x1E, true, 30},   // extended scan without an entry: virtual key decides
        {0x00, 0x1E, true, kUnmappedKey},
        {0x13, 0x45, false, 119},  // Pause shares scan 0x45 with NumLock
        {0x90, 0x45, false, 69},
        {0x00, 0x45, false, 69},
        {0x00, 0x59, false, 117},  // keypad '='
        {0x00, 0x64, false, 183},  // F13 by scan
        {0x00, 0x6F, false, 194},  // F24 by scan
        {0x00, 0x58, false, 88},   // last plain scan
        {0x00, 0x59 + 1, false, kUnmappedKey},
        {0x7C, 0x00, false, 183},           // F13 by virtual key
        {0x87, 0x00, false, 194},           // F24 by virtual key
        {0x70, 0x00, false, 59},            // F1
        {0x79, 0x00, false, 68},            // F10
        {0x7A, 0x00, false, 87},            // F11
        {0x7B, 0x00, false, 88},            // F12
        {0x30, 0x00, false, 11},            // '0'
        {0x31, 0x00, false, 2},             // '1'
        {0x39, 0x00, false, 10},            // '9'
        {0x10, 0x00, false, kUnmappedKey},  // generic shift: only the left/right forms map
        {0x11, 0x00, false, kUnmappedKey},
        {0x12, 0x00, false, kUnmappedKey},
        {0xA0, 0x00, false, 42},
        {0xA5, 0x00, false, 100},
        {0xE2, 0x00, false, 86},
        {0xE3, 0x00, false, kUnmappedKey},
        {0x07, 0x00, false, kUnmappedKey},
        {0x0D, 0x1C, true, 96},   // keypad enter
        {0x5B, 0x5B, true, 125},  // left meta
        {0x0D, 0x5E, true, 28},   // beyond the extended range: virtual key (Enter)
    };
    for (const KeyCase& c : kCases) {
        EXPECT_EQ(map_key(c.vk, c.scan, c.extended), c.code)
            << "vk=0x" << std::hex << c.vk << " scan=0x" << int(c.scan) << " ext=" << c.extended;
    }
}

TEST(KeyMapping, EveryLetterAndFunctionKeyIsDistinct) {
    // A duplicate in the letter table would type one letter for two keys.
    bool seen[767] = {};
    for (uint16_t vk = 0x41; vk <= 0x5A; ++vk) {
        const int code = map_key(vk, 0, false);
        ASSERT_GT(code, 0);
        EXPECT_FALSE(seen[code]) << "vk 0x" << std::hex << vk;
        seen[code] = true;
        EXPECT_EQ(code, map_key(0, uint8_t(code), false)) << "letter code is its own set-1 scan code";
    }
    for (uint16_t vk = 0x7C; vk <= 0x87; ++vk)
        EXPECT_EQ(map_key(vk, 0, false), map_key(0, uint8_t(0x64 + vk - 0x7C), false));
}

}  // namespace
}  // namespace qv
