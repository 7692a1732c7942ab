#pragma once
// Whether this process may create the players' virtual keyboard and mouse: a missing
// /dev/uinput (the module is not loaded) needs another fix than one it may not write to.
#include <string>

namespace qv {

inline constexpr const char* kUinputPath = "/dev/uinput";

enum class UinputAccess { Missing, NotWritable, Writable };

struct UinputProbe {
    UinputAccess access = UinputAccess::Missing;
    int error = 0;  // errno of the failed write-access check
};

UinputProbe probe_uinput(const std::string& path = kUinputPath);

}  // namespace qv
