#pragma once
// Where injected input goes: the kernel's virtual device, or a recorder in tests.
#include <linux/input.h>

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
    // A regular file, created 0600 when missing; symbolic links are refused. nullptr (headless)
    // after logging the cause.
    static std::unique_ptr<EventFileSink> create(const std::string& path);
    EventFileSink(const EventFileSink&) = delete;
    EventFileSink& operator=(const EventFileSink&) = delete;

    void write_event(const input_event& event) override;

private:
    explicit EventFileSink(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Names the event file that replaces the device when set and non-empty.
inline constexpr const char* kInputEventLogVariable = "QV_INPUT_EVENT_LOG";

// The sink a receiver makes at each start: the event file when `event_log_path` is set and
// non-empty, else the device on /dev/uinput. nullptr means headless.
std::unique_ptr<EventSink> make_default_event_sink(const char* event_log_path);

}  // namespace qv
