#include "doctor/input_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::doctor {
namespace {

// The kernel's uinput is the character device 10, 223; anything else there takes no device.
constexpr unsigned kUinputMajor = 10;
constexpr unsigned kUinputMinor = 223;

std::string why_no_device(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISCHR(st.st_mode)) return "not a character device";
    if (major(st.st_rdev) != kUinputMajor || minor(st.st_rdev) != kUinputMinor)
        return "not the uinput device";
    return "the kernel refused the device";
}

}  // namespace

InputFinding check_input(const InputCheckSetup& setup) {
    using O = InputFinding::Outcome;
    InputFinding f;
    f.path = setup.device;
    if (!setup.input) {
        f.outcome = O::Off;
        return f;
    }
    if (!setup.event_log_path.empty()) {
        f.outcome = O::RecordedToFile;
        f.path = setup.event_log_path;
        return f;
    }
    const UinputProbe probe = probe_uinput(setup.device);
    if (probe.access != UinputAccess::Writable) {
        f.outcome = probe.access == UinputAccess::Missing ? O::Missing : O::NotWritable;
        f.detail = std::strerror(probe.error);
        // The fix names what the package does only where the package is installed.
        f.package_installed =
            ::access((f.outcome == O::Missing ? setup.package_module_entry : setup.package_udev_rule).c_str(),
                     F_OK) == 0;
        return f;
    }
    auto create = setup.create_device;
    if (!create)
        create = [](const std::string& path) -> std::unique_ptr<EventSink> {
            return UinputSink::create(path);
        };
    std::unique_ptr<EventSink> device = create(setup.device);
    if (!device) {
        f.outcome = O::CreateFailed;
        f.detail = why_no_device(setup.device);
        return f;
    }
    device.reset();  // UI_DEV_DESTROY
    f.outcome = O::DeviceMade;
    return f;
}

}  // namespace qv::doctor
