#pragma once
// Keyboard and mouse: /dev/uinput missing (the module) told apart from present but not
// writable (the group or the seat); where it is writable a test device is created and
// destroyed, through the same seam the receiver uses for its event sink.
#include <functional>
#include <memory>
#include <string>

#include "doctor/check.h"
#include "input/event_sink.h"
#include "input/uinput_access.h"

namespace qv::doctor {

struct InputFinding {
    enum class Outcome : uint8_t {
        Off,             // --no-input
        RecordedToFile,  // QV_INPUT_EVENT_LOG: events go to a file
        Missing,         // no /dev/uinput: the module is not loaded
        NotWritable,     // there, but this user may not write it
        CreateFailed,    // writable, but no device could be made; detail: why
        DeviceMade,      // a test device was created and removed
    };
    Outcome outcome = Outcome::DeviceMade;
    std::string path = "/dev/uinput";
    std::string detail;
    // Missing: the package's module entry is there; NotWritable: its udev rule is.
    bool package_installed = false;

    static constexpr const char* kKey = "input";
    static std::string name(Lang l);
    static InputFinding run(const CheckInputs& in, const Report& so_far);
    Verdict verdict() const;
    std::string found(Lang l) const;
    std::string fix(Lang l) const;
    nlohmann::json facts() const;
};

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
