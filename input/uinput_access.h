#pragma once
// Whether this process may create the players' virtual keyboard and mouse: a missing
// /dev/uinput (the module is not loaded) needs another fix than one it may not write to.
#include <string>

namespace qv {

inline constexpr const char* kUinputPath = "/dev/uinput";
// What the package installs for the device: the module entry that loads uinput at every boot
// and the udev rule that gives it to the group input and the user at the seat.
inline constexpr const char* kPackageModuleEntry = "/usr/lib/modules-load.d/quovia-agent.conf";
inline constexpr const char* kPackageUdevRule = "/usr/lib/udev/rules.d/60-quovia-agent-uinput.rules";

enum class UinputAccess { Missing, NotWritable, Writable };

struct UinputProbe {
    UinputAccess access = UinputAccess::Missing;
    int error = 0;  // errno of the failed write-access check
};

UinputProbe probe_uinput(const std::string& path = kUinputPath);

}  // namespace qv
