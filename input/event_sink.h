#pragma once
// Where injected input goes: the kernel's virtual device, or a recorder in tests.
#include <linux/input.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/unique_fd.h"

namespace qv {

class EventSink {
public:
    virtual ~EventSink() = default;
    // One 24-byte input event (time stamp zero).
    virtual void write_event(const input_event& event) = 0;
};

// The virtual keyboard + pointer on /dev/uinput. Destroyed (UI_DEV_DESTROY) and closed on
// destruction.
class UinputSink final : public EventSink {
public:
    // Opens and creates the device; nullptr (headless) after logging the cause.
    static std::unique_ptr<UinputSink> create(const std::string& path = "/dev/uinput");
    ~UinputSink() override;
    UinputSink(const UinputSink&) = delete;
    UinputSink& operator=(const UinputSink&) = delete;

    void write_event(const input_event& event) override;

private:
    explicit UinputSink(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Appends every event, as the same 24-byte records the device would get, to a file: for
// machines without /dev/uinput and for support staff asking what the player typed.
class EventFileSink final : public EventSink {
public:
    static constexpr uint64_t kDefaultMaxBytes = 64ull << 20;

    // A regular file of our own with one link, created 0600 when missing and narrowed to 0600
    // otherwise; symbolic links and files another user made are refused. nullptr (headless)
    // after logging the cause. Recording stops, with one ERROR, before the file would pass
    // `max_bytes`.
    static std::unique_ptr<EventFileSink> create(const std::string& path,
                                                 uint64_t max_bytes = kDefaultMaxBytes);
    EventFileSink(const EventFileSink&) = delete;
    EventFileSink& operator=(const EventFileSink&) = delete;

    void write_event(const input_event& event) override;

private:
    EventFileSink(UniqueFd fd, std::string path, uint64_t size, uint64_t max_bytes)
        : fd_(std::move(fd)), path_(std::move(path)), size_(size), max_bytes_(max_bytes) {}
    UniqueFd fd_;
    std::string path_;
    uint64_t size_;
    uint64_t max_bytes_;
    bool full_ = false;
};

// Names the event file that replaces the device when set and non-empty.
inline constexpr const char* kInputEventLogVariable = "QV_INPUT_EVENT_LOG";

// The sink a receiver makes at each start: the event file when `event_log_path` is set and
// non-empty, else the device on /dev/uinput. nullptr means headless.
std::unique_ptr<EventSink> make_default_event_sink(const char* event_log_path);

}  // namespace qv
