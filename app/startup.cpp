#include "app/startup.h"

#include <signal.h>
#include <sys/resource.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/agent_settings.h"
#include "app/board_reports.h"
#include "app/build_info.h"
#include "app/mode_loops.h"
#include "app/options.h"
#include "app/panic_listener.h"
#include "app/saas_url.h"
#include "app/signals.h"
#include "app/single_agent.h"
#include "app/standard_descriptors.h"
#include "app/token_copies.h"
#include "capture/portal_messages.h"
#include "core/log.h"
#include "doctor/doctor.h"
#include "input/uinput_access.h"
#include "selftest/selftest.h"
#include "session/session_ports.h"
#include "status/board.h"
#include "text/language.h"
#include "tui/screen_runner.h"

namespace qv {

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, 255) != 0) return {};
    return name;
}

namespace {

// The panic listener starts after SIGUSR1's handler, so that a stop request can arrive as soon
// as SIGUSR1 works. SIGINT and SIGTERM are armed before the screen starts.
void install_signals(PanicListener& panic) {
    install_signal_handler(SIGUSR1, on_sigusr1);
    start_panic_listener(panic);  // logs its own WARN when the socket cannot be set up
    ignore_signal(SIGPIPE);
    // A terminal that goes away (window closed, tmux session killed) must not end the agent:
    // the screen's writes then fail with EIO and are dropped.
    ignore_signal(SIGHUP);
}

// The doctor's settings with the places and the platform the agent itself would use, by its own
// rules, and the screen's language.
doctor::DoctorSettings doctor_settings(const AgentSettings& settings, bool verbose) {
    doctor::DoctorSettings d = settings.doctor;
    d.lang = text::os_language();
    d.verbose = verbose;
    d.version = build::version();
    d.hostname = host_name();
    d.panic_path = default_panic_socket_place().path;
    const LogPlace log = planned_log_place();  // the doctor makes no directory for a log it never writes
    d.log_path = log.path;
    d.log_dirs_made = log.dirs_made;
    d.token_path = portal::restore_token_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    if (!settings.platform.url.empty()) {
        const SaasEndpoint endpoint = parse_saas_url(settings.platform.url);
        d.platform = {endpoint.ok, endpoint.host, endpoint.port, endpoint.tls, endpoint.error};
    }
    return d;
}

}  // namespace

LogSetup choose_log_setup(bool console_log, bool file_open) {
    if (console_log) return file_open ? LogSetup::TerminalAndFile : LogSetup::TerminalOnly;
    return file_open ? LogSetup::FileOnly : LogSetup::ScreenOnly;
}

LogSetup set_up_terminal(bool console_log, const std::string& tried_path, bool file_open,
                         const std::string& failure, tui::ScreenRunner& screen) {
    const LogSetup setup = choose_log_setup(console_log, file_open);
    if (setup == LogSetup::TerminalOnly)
        QV_LOG_WARN("Log file %s cannot be written (%s) - logging to the terminal only", tried_path.c_str(),
                    failure.c_str());
    if (setup == LogSetup::ScreenOnly) {
        // Said before the screen takes the terminal, so it stays in the scrollback too.
        QV_LOG_WARN("Log file %s cannot be written (%s) - the status screen runs without a log file",
                    tried_path.c_str(), failure.c_str());
        set_board_log_problem(tried_path + " (" + failure + ")");
    }
    if (setup == LogSetup::TerminalOnly || setup == LogSetup::TerminalAndFile) return setup;
    log_redirect_stderr_to_file();
    // The painter may write before the signal set-up: a closed pipe on stdout must give EPIPE,
    // not end the agent.
    ignore_signal(SIGPIPE);
    screen.start(text::os_language(), status::board());
    return setup;
}

std::string start_banner(const Options& o) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "quovia-agent (Linux) %s starting — port_base=%u capture=%s codec=%s backend=%d "
                  "bitrate=%ukbps fps=%u",
                  build::tag(), unsigned(o.port_base), o.capture.c_str(),
                  o.codec == VideoCodec::HEVC ? "hevc" : "h264", static_cast<int>(o.encoder), o.bitrate_kbps,
                  o.fps);
    return line;
}

namespace {

// The agent holds session keys and the platform's master key: a core file of it is a key leak.
// A core size limit of 0 stops the kernel writing one, also when cores are piped to a crash
// collector (which honours the limit). The process stays dumpable on purpose: the desktop's
// portal frontend opens each caller's /proc/<pid>/root, which a non-dumpable process keeps
// from its own user, and refuses every screen-cast call without it.
void forbid_core_files() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        QV_LOG_WARN("Cannot turn core files off: a crash could write session keys to disk");
}

}  // namespace

int run_agent(int argc, char** argv) {
    // Nothing may be opened before: it would take a closed descriptor's number.
    ensure_standard_descriptors();
    forbid_core_files();
    std::vector<std::string> args(argv, argv + argc);
    ParseOutcome parsed =
        refuse_bad_environment(parse_command_line(args, options_from_environment()),
                               args.empty() ? std::string("quovia-agent") : args[0],
                               std::getenv("QV_PORTAL_TIMEOUT_MS"), std::getenv("QV_DEBUG_DROP_PCT"));
    // An option's value may be "--verbose" too: asked before the token's copies are wiped.
    const bool console_log = console_log_requested(args, std::getenv("QV_CONSOLE_LOG"));
    wipe_token_in_environment();
    wipe_token_arguments(parsed.token_arguments, argc, argv, args);
    if (!parsed.run) {
        // No log file exists yet: argument errors reach the terminal only.
        if (!parsed.error.empty()) QV_LOG_ERROR("%s", parsed.error.c_str());
        std::fputs(parsed.stderr_text.c_str(), stderr);
        std::fputs(parsed.stdout_text.c_str(), stdout);
        std::fflush(stdout);
        return parsed.exit_code;
    }
    log_level() = parsed.log_threshold;
    const AgentSettings settings = settings_from(parsed.options);
    const Options& options = parsed.options;  // without the token now
    if (options.selftest) return run_selftest();
    if (options.doctor) {
        const doctor::DoctorSettings doctor =
            doctor_settings(settings, parsed.log_threshold <= static_cast<int32_t>(LogLevel::Debug));
        return doctor::run_doctor({doctor, settings.session, settings.platform});
    }

    const std::string tried_path = default_log_path();
    std::string log_failure;
    const bool file_open = log_open_file(tried_path, &log_failure);
    // Held until the agent exits: a second agent of this user, or on this port base, stops here.
    SingleAgentClaim claim;
    if (auto other = claim.take(default_panic_socket_place().path, settings.session.port_base)) {
        QV_LOG_ERROR("another agent is running: %s", other->c_str());
        return 2;
    }
    fill_board_start_state(file_open ? tried_path : std::string());
    // Ctrl+C and SIGTERM stop the agent from the moment its screen can show: one that comes
    // during the rest of start-up is kept for the mode loop, and the screen still gives the
    // terminal back, instead of the default action ending the agent in the alternate screen.
    // The board exists now, which the handler needs. The rest of the signals come after the
    // screen (install_signals).
    install_signal_handler(SIGINT, on_sigint);
    install_signal_handler(SIGTERM, on_sigint);
    // Declared before the panic listener: on the way out the listener is joined first, then
    // the painter leaves the alternate screen and prints the exit summary.
    tui::ScreenRunner screen;
    set_up_terminal(console_log, tried_path, file_open, log_failure, screen);

    raise_uinput_alert_if_unwritable(settings.session.input, kUinputPath);
    raise_token_hash_alert_if_missing(options);
    raise_nvidia_driver_alert_if_missing(options.encoder == EncoderBackend::Auto ||
                                         options.encoder == EncoderBackend::Nvenc);

    if (sodium_init() < 0) {
        QV_LOG_ERROR("libsodium init failed");
        return 1;
    }
    // Declared here so that returning from run_agent stops and joins the listener.
    PanicListener panic;
    install_signals(panic);
    QV_LOG_INFO("%s", start_banner(options).c_str());
    log_port_check_at_start(settings.session);

    return settings.session.standalone ? run_standalone_mode(settings) : run_platform_mode(settings);
}

}  // namespace qv
