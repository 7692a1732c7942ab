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
    Verdict verdict() const;
};

// Encoders: every rung of the ladder for the codec, opened or why not.
struct EncoderRung {
    std::string name;  // FFmpeg's name: "h264_nvenc", "h264_vaapi", "libx264"
    EncoderBackend backend = EncoderBackend::X264;
    enum class State : uint8_t { Opened, NotTried, NoDevice, Failed };
    State state = State::Failed;
    EncoderOpenFailure failure;  // Failed: FFmpeg's reason; NoDevice: the device path in detail
};
struct EncoderLadderFinding {
    std::string codec = "h264";      // "h264" or "hevc"
    std::string requested = "auto";  // --encoder
    std::vector<EncoderRung> rungs;
    bool nvidia_present = false;  // /dev/nvidiactl exists: NVENC ought to open
    // The rung a session would take: the first that opened; nothing when none did.
    std::optional<size_t> chosen() const;
    Verdict verdict() const;
};

// Two seconds of 1920x1080@60 moving content through the chosen encoder.
struct StreamSize {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
};
struct EncoderSpeedFinding {
    bool ran = false;  // false when no encoder opened
    std::string encoder;
    StreamSize tested{1920, 1080, 60};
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
        Standalone,    // no --saas-url: the PC is not offered for rent
        BadUrl,        // detail: the URL's error
        NoDns,         // detail: the resolver's words
        NoTcp,         // detail: why
        TlsFailed,     // detail: the certificate's verdict as the agent logs it
        NoToken,       // TLS fine, no --token / QV_TOKEN to try
        AgentRunning,  // stopped after TLS: an agent of this user runs
        NoAnswer,      // the upgrade got no complete answer
        TokenRefused,  // 401 or 403
        Rejected,      // another HTTP status
        Accepted,      // 101: the platform took the token
    };
    Outcome outcome = Outcome::Standalone;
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
