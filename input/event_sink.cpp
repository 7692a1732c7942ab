#include "input/event_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/log.h"
#include "core/private_path.h"

namespace qv {
namespace {

constexpr int kLastKeyCode = 766;

// Written once, again only when a signal interrupted the first write.
void write_once(int fd, const input_event& event) {
    if (::write(fd, &event, sizeof(event)) < 0 && errno == EINTR) (void)!::write(fd, &event, sizeof(event));
}

// The same fixes the status screen's alert gives: the group the udev rule gives the device to,
// never a mode that lets every user of the PC type into the desktop.
const char* uinput_fix(int error) {
    if (error == ENOENT || error == ENOTDIR || error == ENODEV || error == ENXIO)
        return "The uinput module is not loaded: sudo modprobe uinput";
    if (error == EACCES || error == EPERM)
        return "This user may not write to it: sudo usermod -aG input $USER, then log in again";
    return "quovia-agent --doctor checks the device";
}

}  // namespace

std::unique_ptr<UinputSink> UinputSink::create(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        QV_LOG_WARN(
            "InputReceiver: cannot open /dev/uinput (%s) — input injection disabled, running headless. %s",
            strerror(error), uinput_fix(error));
        return nullptr;
    }
    for (int type : {EV_KEY, EV_REL, EV_SYN}) {
        if (ioctl(fd.get(), UI_SET_EVBIT, type) < 0) {
            QV_LOG_ERROR("InputReceiver: UI_SET_EVBIT failed: %s", strerror(errno));
            return nullptr;
        }
    }
    bool ok = true;
    for (int code = 0; code <= kLastKeyCode && ok; ++code) ok = ioctl(fd.get(), UI_SET_KEYBIT, code) >= 0;
    for (int axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL})
        ok = ok && ioctl(fd.get(), UI_SET_RELBIT, axis) >= 0;
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = 0x1234;
    setup.id.product = 0x5678;
    setup.id.version = 1;
    strncpy(setup.name, "Quovia Agent", UINPUT_MAX_NAME_SIZE - 1);
    ok = ok && ioctl(fd.get(), UI_DEV_SETUP, &setup) >= 0 && ioctl(fd.get(), UI_DEV_CREATE) >= 0;
    if (!ok) {
        QV_LOG_ERROR("InputReceiver: uinput device create failed: %s", strerror(errno));
        return nullptr;
    }
    QV_LOG_INFO("InputReceiver: /dev/uinput virtual keyboard+pointer created");
    return std::unique_ptr<UinputSink>(new UinputSink(std::move(fd)));
}

UinputSink::~UinputSink() {
    if (fd_) ioctl(fd_.get(), UI_DEV_DESTROY);
}

void UinputSink::write_event(const input_event& event) { write_once(fd_.get(), event); }

std::unique_ptr<EventFileSink> EventFileSink::create(const std::string& path, uint64_t max_bytes) {
    // Non-blocking so that a FIFO at the path cannot hang the session thread in open().
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) {
        QV_LOG_ERROR("InputReceiver: cannot open input event log %s (%s) — running headless", path.c_str(),
                     strerror(errno));
        return nullptr;
    }
    // What the player typed may be a password: only a file of ours that nobody else can read.
    if (const char* problem = private_file_problem(fd.get())) {
        QV_LOG_ERROR("InputReceiver: cannot open input event log %s (%s) — running headless", path.c_str(),
                     problem);
        return nullptr;
    }
    struct stat st {};
    ::fstat(fd.get(), &st);
    QV_LOG_WARN("InputReceiver: recording input events to %s instead of injecting them (%s)", path.c_str(),
                kInputEventLogVariable);
    return std::unique_ptr<EventFileSink>(
        new EventFileSink(std::move(fd), path, uint64_t(std::max<off_t>(st.st_size, 0)), max_bytes));
}

void EventFileSink::write_event(const input_event& event) {
    if (full_) return;
    if (size_ + sizeof(event) > max_bytes_) {
        full_ = true;
        QV_LOG_ERROR("InputReceiver: input event log %s reached %llu bytes — recording stopped",
                     path_.c_str(), static_cast<unsigned long long>(max_bytes_));
        return;
    }
    write_once(fd_.get(), event);
    size_ += sizeof(event);
}

std::unique_ptr<EventSink> make_default_event_sink(const char* event_log_path) {
    if (event_log_path != nullptr && event_log_path[0] != '\0') return EventFileSink::create(event_log_path);
    return UinputSink::create();
}

}  // namespace qv
