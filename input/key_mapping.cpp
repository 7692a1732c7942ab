#include "input/key_mapping.h"

#include <array>
#include <cstddef>
#include <utility>

namespace qv {
namespace {

struct Entry {
    uint8_t from;
    uint16_t to;
};

constexpr Entry kExtendedScanTable[] = {
    {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x47, 102},
    {0x48, 103}, {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108},
    {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127},
};

constexpr Entry kVirtualKeyTable[] = {
    {0x08, 14},  {0x09, 15},  {0x0D, 28},  {0x13, 119}, {0x14, 58},  {0x1B, 1},   {0x20, 57},  {0x21, 104},
    {0x22, 109}, {0x23, 107}, {0x24, 102}, {0x25, 105}, {0x26, 103}, {0x27, 106}, {0x28, 108}, {0x2C, 99},
    {0x2D, 110}, {0x2E, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127}, {0x60, 82},  {0x61, 79},  {0x62, 80},
    {0x63, 81},  {0x64, 75},  {0x65, 76},  {0x66, 77},  {0x67, 71},  {0x68, 72},  {0x69, 73},  {0x6A, 55},
    {0x6B, 78},  {0x6D, 74},  {0x6E, 83},  {0x6F, 98},  {0x90, 69},  {0x91, 70},  {0xA0, 42},  {0xA1, 54},
    {0xA2, 29},  {0xA3, 97},  {0xA4, 56},  {0xA5, 100}, {0xBA, 39},  {0xBB, 13},  {0xBC, 51},  {0xBD, 12},
    {0xBE, 52},  {0xBF, 53},  {0xC0, 41},  {0xDB, 26},  {0xDC, 43},  {0xDD, 27},  {0xDE, 40},  {0xE2, 86},
};

// KEY_A .. KEY_Z: the Linux codes follow the QWERTY rows, not the alphabet.
constexpr std::array<uint8_t, 26> kLetterCodes = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                  49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

template <size_t N>
int lookup(const Entry (&table)[N], unsigned key) {
    for (const Entry& e : table) {
        if (e.from == key) return e.to;
    }
    return kUnmappedKey;
}

}  // namespace

int extended_scan_code(uint8_t scan) { return lookup(kExtendedScanTable, scan); }

int virtual_key_code(uint16_t vk) {
    if (vk >= 0x41 && vk <= 0x5A) return kLetterCodes[vk - 0x41];
    if (vk >= 0x30 && vk <= 0x39) return ((vk - 39) % 10) + 2;
    if (vk >= 0x70 && vk <= 0x79) return vk - 53;
    if (vk == 0x7A) return 87;
    if (vk == 0x7B) return 88;
    if (vk >= 0x7C && vk <= 0x87) return vk + 59;
    if (vk >= 0x08 && vk <= 0xE2) return lookup(kVirtualKeyTable, vk);
    return kUnmappedKey;
}

int map_key(uint16_t vk, uint8_t scan, bool extended) {
    if (extended) {
        if (scan >= 0x1C && scan <= 0x5D) {
            const int code = extended_scan_code(scan);
            if (code != kUnmappedKey) return code;
        }
    } else {
        if (scan == 0x45) return vk == 0x13 ? 119 : 69;
        if (scan == 0x59) return 117;
        if (scan >= 0x64 && scan <= 0x6F) return 183 + (scan - 0x64);
        if (scan >= 1 && scan <= 88) return scan;
    }
    return virtual_key_code(vk);
}

}  // namespace qv
