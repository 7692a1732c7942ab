#pragma once
// The (type, code, value) of an injected input event, as tests compare them.
#include <linux/input.h>

#include <cstdint>
#include <ostream>

namespace qv::test {

struct Ev {
    uint16_t type;
    uint16_t code;
    int32_t value;
    bool operator==(const Ev&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Ev& e) {
    return os << "{" << e.type << "," << e.code << "," << e.value << "}";
}
inline constexpr Ev kSyn{EV_SYN, SYN_REPORT, 0};
inline Ev key(uint16_t code, int32_t value) { return {EV_KEY, code, value}; }

}  // namespace qv::test
