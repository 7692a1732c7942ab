#include "doctor/input_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "doctor/doctor_settings.h"
#include "doctor/words.h"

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

InputFinding InputFinding::run(const CheckInputs& in, const Report&) {
    InputCheckSetup setup;
    setup.input = in.session.input;
    const char* event_log = std::getenv(kInputEventLogVariable);
    setup.event_log_path = event_log ? event_log : "";
    return check_input(setup);
}

Verdict InputFinding::verdict() const {
    switch (outcome) {
        case Outcome::DeviceMade:
            return Verdict::Ok;
        case Outcome::Off:
        case Outcome::RecordedToFile:
            return Verdict::Warn;
        case Outcome::Missing:
        case Outcome::NotWritable:
        case Outcome::CreateFailed:
            break;
    }
    return Verdict::Fail;
}

nlohmann::json InputFinding::facts() const { return {{"path", path}, {"detail", detail}}; }

// ---- What the report says

using namespace words;

namespace {

std::string input_found(const InputFinding& f, Lang l) {
    using O = InputFinding::Outcome;
    const std::string path = clean(f.path);
    switch (f.outcome) {
        case O::Off:
            return T(l, "off (--no-input): players can neither type nor move the mouse",
                     std::string("выключены (--no-input): игроки не") + kNb + "смогут ни печатать, ни" + kNb +
                         "двигать мышь");
        case O::RecordedToFile:
            return T(l,
                     "QV_INPUT_EVENT_LOG is set: what players type goes to " + path + ", not to the desktop",
                     std::string("задан QV_INPUT_EVENT_LOG: ввод игроков пишется в") + kNb + path + ", а не" +
                         kNb + "на" + kNb + "рабочий стол");
        case O::Missing:
            return T(l, path + " is missing: the uinput module is not loaded",
                     "нет " + path + ": модуль uinput не" + std::string(kNb) + "загружен");
        case O::NotWritable:
            return T(l, path + " is there, but this user may not write to it (" + clean(f.detail) + ")",
                     path + " есть, но" + std::string(kNb) + "этому пользователю нельзя в" + kNb +
                         "него писать (" + clean(f.detail) + ")");
        case O::CreateFailed:
            return T(l, path + " is writable, but no device could be created (" + clean(f.detail) + ")",
                     std::string("в") + kNb + path + " можно писать, но" + kNb + "устройство не" + kNb +
                         "создаётся (" + clean(f.detail) + ")");
        case O::DeviceMade:
            return T(l, "a virtual keyboard and mouse was created on " + path + " and removed again",
                     std::string("виртуальные клавиатура и") + kNb + "мышь созданы на" + kNb + path + " и" +
                         kNb + "снова удалены");
    }
    return {};
}

std::string input_fix(const InputFinding& f, Lang l) {
    using O = InputFinding::Outcome;
    switch (f.outcome) {
        case O::DeviceMade:
            return {};
        case O::Off:
            return T(l, "Start the agent without --no-input.",
                     std::string("Запускайте агент без") + kNb + "--no-input.");
        case O::RecordedToFile:
            return T(l, "Unset QV_INPUT_EVENT_LOG for real sessions.",
                     "Уберите QV_INPUT_EVENT_LOG для настоящих сессий.");
        case O::Missing:
            if (f.package_installed)
                return T(l, "Run sudo modprobe uinput (the package loads it at every boot).",
                         "Выполните sudo modprobe uinput (пакет загружает его при каждом запуске системы).");
            return T(l,
                     "Run sudo modprobe uinput; to have it at every boot, put uinput in "
                     "/etc/modules-load.d/uinput.conf (the quovia-agent package does that for you).",
                     std::string("Выполните sudo modprobe uinput; чтобы он загружался при") + kNb +
                         "каждом запуске системы, впишите uinput в" + kNb +
                         "/etc/modules-load.d/uinput.conf (пакет quovia-agent делает это сам).");
        case O::NotWritable:
            if (f.package_installed)
                return T(l,
                         "The package gives it to the group input and to the user at the PC's seat: run the "
                         "agent in your "
                         "desktop session, or run sudo usermod -aG input $USER and log in again.",
                         std::string("Пакет отдаёт его группе input и") + kNb + "пользователю за" + kNb +
                             "этим ПК: запускайте агент в" + kNb +
                             "своём сеансе рабочего стола или выполните sudo usermod -aG input $USER и" +
                             kNb + "войдите заново.");
            return T(
                l,
                "Install the quovia-agent package: its udev rule gives the device to the group input and "
                "to the user at the PC's seat (then run the agent in your desktop session, or sudo usermod "
                "-aG input $USER and log in again).",
                std::string("Установите пакет quovia-agent: его правило udev отдаёт устройство группе input "
                            "и") +
                    kNb + "пользователю за" + kNb + "этим ПК (затем запускайте агент в" + kNb +
                    "своём сеансе рабочего стола или выполните sudo usermod -aG input $USER и" + kNb +
                    "войдите заново).");
        case O::CreateFailed:
            return T(l,
                     "Check that it is the kernel's uinput device: ls -l /dev/uinput shows the character "
                     "device 10, 223.",
                     "Проверьте, что это устройство uinput ядра: ls -l /dev/uinput показывает символьное "
                     "устройство "
                     "10, 223.");
    }
    return {};
}

}  // namespace

std::string InputFinding::name(Lang l) {
    return T(l, "Keyboard and mouse", std::string("Клавиатура и") + kNb + "мышь");
}
std::string InputFinding::found(Lang l) const { return input_found(*this, l); }
std::string InputFinding::fix(Lang l) const { return input_fix(*this, l); }

}  // namespace qv::doctor
