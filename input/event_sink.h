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

}  // namespace qv
