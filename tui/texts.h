#pragma once
// Every word the status screen says, in English and Russian. Pure: values in, UTF-8 out.
// The Russian texts keep short words and units with their neighbour through no-break spaces
// (U+00A0), which word wrapping never breaks.
#include <cstdint>
#include <string>
#include <string_view>

#include "status/snapshot.h"

namespace qv::tui {

enum class Lang : uint8_t { En = 0, Ru = 1 };

// The one language switch of the screen: any value but Ru is English.
constexpr const char* pick(Lang l, const char* en, const char* ru) { return l == Lang::Ru ? ru : en; }

// Where the NVIDIA alert sends the owner for a driver.
inline constexpr std::string_view kNvidiaDriverAddress = "nvidia.com/drivers";

// The first of QV_LANG, LC_ALL, LC_MESSAGES, LANG that is set and not empty decides: Russian
// when it starts with "ru" in any letter case.
Lang os_language();
// The same rule over the four values in that order (nullptr = unset).
Lang language_from(const char* qv_lang, const char* lc_all, const char* lc_messages, const char* lang);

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
// The encoder's label on the This PC row: "software (x264)" reads "программный (x264)" in Russian;
// the hardware names (NVENC, VA-API) are the same in both.
std::string encoder_text(const std::string& label, Lang l);
// One decimal; a decimal comma in Russian.
std::string one_decimal(double value, Lang l);

}  // namespace detail

}  // namespace qv::tui
