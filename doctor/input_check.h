#pragma once
// Keyboard and mouse: /dev/uinput missing (the module) told apart from present but not
// writable (the group or the seat); where it is writable a test device is created and
// destroyed, through the same seam the receiver uses for its event sink.
#include <functional>
#include <memory>
#include <string>

#include "doctor/findings.h"
#include "input/event_sink.h"
#include "input/uinput_access.h"

namespace qv::doctor {

struct InputCheckSetup {
    bool input = true;           // not --no-input
    std::string event_log_path;  // QV_INPUT_EVENT_LOG
    std::string device = kUinputPath;
    std::string package_module_entry = kPackageModuleEntry;
    std::string package_udev_rule = kPackageUdevRule;
    // Makes the device (nullptr when it cannot); the real one by default.
    std::function<std::unique_ptr<EventSink>(const std::string& path)> create_device;
};

InputFinding check_input(const InputCheckSetup& setup);

}  // namespace qv::doctor
