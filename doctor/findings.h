#pragma once
// What each check of the doctor found, as values without words: the checks fill these in, the
// report (report_text, report_json) says them in English or Russian. Every check decides its own
// verdict; what to do about a WARN or FAIL follows from the finding.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "encode/video_encoder.h"
#include "platform/ws_upgrade.h"
#include "sysinfo/port_probe.h"

namespace qv::doctor {

enum class Verdict : uint8_t { Ok, Warn, Fail };

// Desktop capture: which backend --capture chooses in this session and why, and one picture.
struct CaptureFinding {
    enum class Backend : uint8_t { X11, Portal, Synthetic };
    enum class Why : uint8_t { Requested, SessionTypeWayland, SessionTypeX11, WaylandDisplay, NoWayland };
    enum class Outcome : uint8_t {
        Picture,              // a picture with content
        Black,                // a picture, entirely black (an XWayland root, a screen that is off)
        NoDisplay,            // X11 without a display name (DISPLAY unset, no --display)
        DisplayFailed,        // the X server did not let us in or did not answer
        PortalNeedsApproval,  // no saved permission: the first session shows the dialog
        PortalFailed,         // the portal conversation or its stream failed
        NoSessionBus,         // no portal reachable: no session bus, or it did not let us in
        NoPortal,             // no portal reachable: nothing on the session bus provides it
        TestPattern,          // --capture synthetic: players see the test pattern
    };
    std::string mode = "auto";  // the --capture value
    Backend backend = Backend::X11;
    Why why = Why::NoWayland;
    std::string display;  // X11: the display tried
    Outcome outcome = Outcome::Picture;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string token_path;  // the portal's permission file
    std::string bus_detail;  // NoSessionBus: libdbus's words, "" when there is no bus at all
    Verdict verdict() const;
};

// Encoders: every rung of the ladder for the codec, opened and encoding, or why not.
struct EncoderRung {
    std::string name;  // FFmpeg's name: "h264_nvenc", "h264_vaapi", "libx264"
    EncoderBackend backend = EncoderBackend::Software;
    enum class State : uint8_t {
        Opened,        // opened, and encoded its first pictures
        NotTried,      // --encoder names another
        NoDevice,      // its device is missing
        Failed,        // did not open
        EncodeFailed,  // opened, but failed its first pictures (detail: FFmpeg's words)
    };
    State state = State::Failed;
    EncoderOpenFailure failure;  // Failed, EncodeFailed: FFmpeg's reason; NoDevice: the device path
};
struct EncoderLadderFinding {
    std::string codec = "h264";      // "h264" or "hevc"
    std::string requested = "auto";  // --encoder
    std::vector<EncoderRung> rungs;
    bool nvidia_present = false;  // /dev/nvidiactl exists: NVENC ought to open
    // The rung a session would take: the first that opened and encoded; nothing when none did.
    std::optional<size_t> chosen() const;
    Verdict verdict() const;
};

// Two seconds of moving content at the size and rate this PC offers through the chosen encoder.
struct StreamSize {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
};
struct EncoderSpeedFinding {
    bool ran = false;  // false when no encoder opened, or it failed during the run
    std::string encoder;
    std::string failure;  // the chosen encoder stopped encoding during the run: FFmpeg's words
    StreamSize tested{1920, 1080, 60};
    StreamSize smallest{1280, 720, 30};  // the last size and rate tried when `tested` does not hold
    uint64_t frames = 0;
    double seconds = 0;
    double ms_per_frame = 0;
    double frames_per_second = 0;    // as fast as it goes, unpaced
    bool holds = false;              // the tested size and rate
    std::optional<StreamSize> best;  // what holds instead, when `holds` is false
    std::optional<double> best_ms_per_frame;
    Verdict verdict() const;
};

// Sound.
struct SoundFinding {
    enum class Outcome : uint8_t {
        Off,            // no --audio
        NoPactl,        // pactl is not installed
        NoServer,       // pactl reaches no sound server; detail: its words
        NoDefaultSink,  // the server names no default output
        NoMonitor,      // the default output has no monitor source
        Muted,          // the default output is muted (parec may still deliver silence)
        NoBytes,        // parec delivered nothing within its second
        NoParec,        // parec is not installed
        Delivering,     // parec delivers bytes
    };
    Outcome outcome = Outcome::Off;
    std::string detail;
    std::string sink;
    std::string monitor;
    bool muted = false;
    int first_bytes_ms = -1;  // parec's first bytes after its start
    int waited_ms = 0;        // how long parec was given
    Verdict verdict() const;
};

// Keyboard and mouse.
struct InputFinding {
    enum class Outcome : uint8_t {
        Off,             // --no-input
        RecordedToFile,  // QV_INPUT_EVENT_LOG: events go to a file
        Missing,         // no /dev/uinput: the module is not loaded
        NotWritable,     // there, but this user may not write it
        CreateFailed,    // writable, but no device could be made; detail: why
        DeviceMade,      // a test device was created and removed
    };
    Outcome outcome = Outcome::DeviceMade;
    std::string path = "/dev/uinput";
    std::string detail;
    // Missing: the package's module entry is there; NotWritable: its udev rule is.
    bool package_installed = false;
    Verdict verdict() const;
};

// Ports.
struct PortFinding {
    AgentPort port;
    bool needed = true;  // the session binds it with these options
    PortProbe probe;     // not probed (Free) for the launcher's two
    bool by_running_agent() const;
};
struct PortsFinding {
    uint16_t base = 47998;
    std::vector<PortFinding> ports;               // all six
    std::optional<SocketHolder> base_claimed_by;  // an agent running on this port base
    Verdict verdict() const;
};

// Platform.
struct PlatformFinding {
    enum class Outcome : uint8_t {
        Standalone,             // no --saas-url: the PC is not offered for rent
        StandaloneWithoutHash,  // ... and no --token-sha256: every launcher is refused
        BadUrl,                 // detail: the URL's error
        NoDns,                  // detail: the resolver's words
        NoTcp,                  // detail: why
        NotTls,                 // wss://, and the server answered the TLS handshake without TLS
        TlsFailed,              // detail: the certificate's verdict as the agent logs it
        NoToken,                // connected (with TLS for wss://), no --token / QV_TOKEN to try
        AgentRunning,           // stopped before the upgrade: an agent of this user runs
        NoAnswer,               // the upgrade got no complete answer within waited_ms
        UpgradeCut,             // the server closed during the upgrade; detail: the link's words
        NotHttp,                // the answer to the upgrade is no HTTP
        NotWebSocket,           // 101, but not an upgrade the agent can use (flaw)
        TokenRefused,           // 401 or 403
        Rejected,               // another HTTP status
        Accepted,               // the agent's own handshake: 101, the upgrade, the accept key
    };
    Outcome outcome = Outcome::Standalone;
    UpgradeOutcome::Flaw flaw = UpgradeOutcome::Flaw::None;
    int waited_ms = 0;
    std::string url;
    std::string host;
    uint16_t port = 0;
    bool tls = false;
    std::string address;  // what DNS gave, the one TCP reached
    int http_status = 0;
    std::string detail;
    Verdict verdict() const;
};

// Files.
struct PlaceFinding {
    std::string path;  // the file
    std::string dir;   // its directory
    enum class State : uint8_t {
        Private,        // the directory is ours, writable, and open to nobody else
        WillBeCreated,  // missing, and its parent lets us create it
        NotWritable,    // detail: why
        OpenToOthers,   // others may write (log) or read (token) the directory
    };
    State state = State::Private;
    std::string detail;
};
struct FilesFinding {
    PlaceFinding log;
    PlaceFinding token;
    Verdict verdict() const;
};

using Finding = std::variant<CaptureFinding, EncoderLadderFinding, EncoderSpeedFinding, SoundFinding,
                             InputFinding, PortsFinding, PlatformFinding, FilesFinding>;

struct CheckResult {
    Finding finding;
    int64_t elapsed_ms = 0;
};

Verdict verdict_of(const Finding& finding);

struct Report {
    std::string version;
    std::string hostname;
    std::vector<CheckResult> checks;
    int64_t elapsed_ms = 0;
};

struct Tally {
    int ok = 0, warn = 0, fail = 0;
};
Tally tally(const Report& report);

}  // namespace qv::doctor
