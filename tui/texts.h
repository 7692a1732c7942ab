#pragma once
// Every word the status screen says, in English and Russian. Pure: values in, UTF-8 out.
// The Russian texts keep short words and units with their neighbour through no-break spaces
// (U+00A0), which word wrapping never breaks.
#include <cstdint>
#include <string>
#include <string_view>

#include "status/snapshot.h"
#include "text/language.h"

namespace qv::tui {

using text::Lang;
using text::pick;

// Where the NVIDIA alert sends the owner for a driver.
inline constexpr std::string_view kNvidiaDriverAddress = "nvidia.com/drivers";

std::string alert_title(status::Alert a, Lang l, uint16_t port);
std::string alert_text(status::Alert a, Lang l, uint16_t port);
// The same with what the Snapshot knows besides: a missing /dev/uinput needs the module loaded,
// not a group.
std::string alert_text(status::Alert a, Lang l, const status::Snapshot& snap);
std::string event_text(const status::Event& e, Lang l, uint16_t port);
std::string duration_words(int64_t seconds, Lang l);

namespace detail {

// "Agent 1.4.2 · pc"
std::string version_line(const status::Snapshot& snap, Lang l);
// Value of the Link row; now (Unix seconds) measures an outage.
std::string link_value(const status::Snapshot& snap, Lang l, int64_t now);
// "Direct · ping 23 ms · loss 0.5%"
std::string network_line(const status::Snapshot& snap, Lang l);
// "1920×1080 · 60 fps · HEVC · 14.8 Mbit/s"
std::string codec_line(const status::Snapshot& snap, Lang l);

}  // namespace detail

}  // namespace qv::tui
