#pragma once
// Windows virtual-key / PC set-1 scan codes to Linux input key codes. Pure tables.
#include <cstdint>

namespace qv {

inline constexpr int kUnmappedKey = -1;

// First rule that yields a code: the extended-scan table (extended keys), the scan code
// itself (plain keys, with Pause/NumLock, keypad '=' and F13..F24 special-cased), then the
// virtual-key rules. kUnmappedKey when nothing applies.
int map_key(uint16_t virtual_key, uint8_t scan, bool extended);

// The two tables behind map_key; kUnmappedKey where a code has no entry.
int extended_scan_code(uint8_t scan);
int virtual_key_code(uint16_t virtual_key);

}  // namespace qv
