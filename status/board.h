#pragma once
// The status Board: every producer reports here; the screen runner reads snapshots.
// Update protocol for direct field changes: lock `mutex`, change fields, push events
// with push_locked, ++revision, cv.notify_all(), unlock.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace qv::status {

enum class Host : uint8_t { Monitor = 0, Desktop = 1 };
enum class LinkState : uint8_t { Connecting = 0, Connected = 1, Offline = 2, Standalone = 3 };
enum class LinkTransport : uint8_t { None = 0, Udp = 1, UdpRelay = 2, WebSocket = 3 };
enum class Reachability : uint8_t {
    None = 0,
    Manual = 1,
    UpnpOpen = 2,
    UpnpAvailable = 3,
    NoUpnp = 4,
    CarrierNat = 5
};
enum class SessionState : uint8_t { Idle = 0, Connecting = 1, Connected = 2 };
enum class Route : uint8_t { None = 0, Direct = 1, Relay = 2 };
enum class Alert : uint8_t {
    NvidiaDriver = 0,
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
    StreamRelay = 9,
    StreamDirect = 10,
    AlertRaised = 11,
    Stopping = 12,
    StoppedOnError = 13,
};

struct Event {
    uint64_t seq = 0;
    std::string time;  // local HH:MM of the push
    EventKind kind = EventKind::AgentStarted;
    int64_t value = 0;
    uint8_t alert = kNoAlert;
};

inline constexpr size_t kEventCap = 8;

struct Snapshot {
    Host host = Host::Monitor;
    std::string version;
    std::string hostname;
    std::string log_path;
    std::string log_problem;  // no log file: "<path> (<reason>)"
    LinkState link = LinkState::Connecting;
    LinkTransport link_transport = LinkTransport::None;
    int64_t link_since = 0;
    std::string public_address;
    Reachability reachability = Reachability::None;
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
    bool uinput_missing = false;  // the Uinput alert: no device at all, rather than no access
    bool uinput_module_packaged = false;  // the package's entry loads the module at every boot
    uint32_t launchers_refused = 0;  // launchers refused for their session token since the start
    bool stopping = false;
    std::deque<Event> events;

    bool alert(Alert a) const { return alerts[static_cast<uint8_t>(a)]; }
};

class Board {
public:
    mutable std::mutex mutex;
    std::condition_variable cv;
    Snapshot state;
    uint64_t revision = 0;
    uint64_t last_seq = 0;
    std::atomic<bool> stopping_flag{false};

    // Sets the alert; the first time, also its AlertRaised event with `event_value`.
    void raise(Alert a, uint16_t port, int64_t event_value = 0);
    // The same with the lock held; true when the alert was not active before.
    bool raise_locked(Alert a, uint16_t port, int64_t event_value = 0);
    void push_locked(EventKind k, int64_t value);
    void session_ended(bool ok, int64_t secs);
    Snapshot snapshot() const;

    // Lock held: store Direct, with StreamDirect from a real route change mid-stream.
    // Returns true when something changed (the caller then increments and notifies).
    bool set_route_direct_locked();
    // Lock held: clears an alert flag; true when it was active.
    bool clear_alert_locked(Alert a);
    // Lock held: ++revision and notify_all.
    void changed_locked();
    // Lock held: forgets what the screen shows of the session (codec, size, route, figures);
    // the state and the alerts stay.
    void clear_session_figures_locked();
};

Board& board();

}  // namespace qv::status
