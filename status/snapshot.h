#pragma once
// What the status screen shows, as values: the agent's state at one moment (Snapshot), its
// recent events and its alerts. The Board (status/board.h) owns the one that changes; the
// screen only ever reads copies of it.
#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>

namespace qv::status {

// The platform link. Standalone: no platform at all (the agent waits for its own launcher).
enum class LinkState : uint8_t { Connecting = 0, Connected = 1, Offline = 2, Standalone = 3 };
enum class SessionState : uint8_t { Idle = 0, Connecting = 1, Connected = 2 };
// The stream goes from this PC straight to the player's launcher; None while nothing streams.
enum class Route : uint8_t { None = 0, Direct = 1 };
enum class Alert : uint8_t {
    NvidiaDriver = 0,  // an NVIDIA card without NVIDIA's driver: no NVENC, software encoding
    Capture = 1,
    Encoder = 2,
    PortBusy = 3,
    TokenRejected = 4,
    SecondAgent = 5,
    Uinput = 6,
    NoTokenHash = 7,      // standalone without the session token's hash: every launcher is refused
    LauncherRefused = 8,  // a launcher presented a session token that does not match the hash
};
inline constexpr uint8_t kAlertCount = 9;
inline constexpr uint8_t kNoAlert = 9;
// The value of the Uinput alert's AlertRaised event when the device is missing altogether.
inline constexpr int64_t kUinputMissingEvent = 1;

// Alerts that one report clears in the same change: the reporter decides which alerts the
// event it reports answers (a stream that runs answers the encoder's alert, say).
class AlertSet {
public:
    constexpr AlertSet() = default;
    constexpr AlertSet(std::initializer_list<Alert> alerts) {
        for (Alert a : alerts) add(a);
    }
    constexpr void add(Alert a) { bits_ = uint16_t(bits_ | bit(a)); }
    constexpr bool has(Alert a) const { return (bits_ & bit(a)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }

private:
    static constexpr uint16_t bit(Alert a) { return uint16_t(1u << static_cast<uint8_t>(a)); }
    uint16_t bits_ = 0;
};

enum class EventKind : uint8_t {
    AgentStarted = 0,
    PlatformConnected = 1,
    PlatformLost = 2,
    Rented = 3,
    PlayerConnected = 4,
    SessionEnded = 5,
    SessionFailed = 6,
    PlayerDropped = 7,
    PlayerBack = 8,
    AlertRaised = 9,
};

struct Event {
    uint64_t seq = 0;
    std::string time;  // local HH:MM of the report
    EventKind kind = EventKind::AgentStarted;
    int64_t value = 0;
    uint8_t alert = kNoAlert;
};

inline constexpr size_t kEventCap = 8;

struct Snapshot {
    std::string version;
    std::string hostname;
    std::string log_path;
    std::string log_problem;  // no log file: "<path> (<reason>)"
    LinkState link = LinkState::Connecting;
    int64_t link_since = 0;
    std::string gpu;
    std::string encoder;
    SessionState session = SessionState::Idle;
    int64_t session_start = 0;
    bool launcher_joined = false;  // the player's launcher passed its handshake
    int64_t hold_until = 0;        // Unix time a held session ends unless the player is back; 0 = not held
    std::string codec;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    double bitrate_mbps = -1.0;
    uint32_t adaptive_bitrate_kbps = 0;  // the adaptive bitrate's current one; 0: the launcher's, fixed
    uint32_t picture_needs_kbps = 0;     // what the picture needs, while the adaptive bitrate is below it; else 0
    Route route = Route::None;
    double latency_ms = -1.0;
    double loss_pct = -1.0;
    std::array<bool, kAlertCount> alerts{};
    uint16_t alert_port = 0;
    bool uinput_missing = false;          // the Uinput alert: no device at all, rather than no access
    bool uinput_module_packaged = false;  // the package's entry loads the module at every boot
    uint32_t launchers_refused = 0;       // launchers refused for their session token since the start
    bool stopping = false;
    std::deque<Event> events;

    bool alert(Alert a) const { return alerts[static_cast<uint8_t>(a)]; }
};

}  // namespace qv::status
