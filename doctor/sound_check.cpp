#include "doctor/sound_check.h"

#include <sstream>

#include "audio/audio_capture.h"
#include "core/child_process.h"
#include "doctor/bounded_command.h"
#include "sysinfo/system_info.h"

namespace qv::doctor {
namespace {

std::string first_line(const std::string& text) { return sysinfo::trim(text.substr(0, text.find('\n'))); }

bool lists_source(const std::string& short_sources, const std::string& name) {
    std::istringstream lines(short_sources);
    for (std::string line; std::getline(lines, line);) {
        // "1\tqvtest.monitor\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE"
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        if (line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1) == name) return true;
    }
    return false;
}

}  // namespace

SoundFinding check_sound(const SoundCheckSetup& setup) {
    using O = SoundFinding::Outcome;
    SoundFinding f;
    if (!setup.audio) return f;
    // Its words untranslated, so that "Mute: yes" reads the same in every locale.
    auto pactl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"env", "LC_ALL=C", "pactl"});
        return run_command(args, setup.command_timeout_ms);
    };
    const CommandResult info = pactl({"info"});
    if (info.exit_code == kExecFailedStatus || !info.started) {
        f.outcome = O::NoPactl;
        return f;
    }
    if (info.exit_code != 0) {
        f.outcome = O::NoServer;
        f.detail = info.timed_out ? "no answer within 2 s" : first_line(info.output);
        return f;
    }
    const CommandResult sink = pactl({"get-default-sink"});
    f.sink = sink.exit_code == 0 ? first_line(sink.output) : "";
    if (f.sink.empty()) {
        f.outcome = O::NoDefaultSink;
        return f;
    }
    f.monitor = f.sink + ".monitor";
    const CommandResult sources = pactl({"list", "short", "sources"});
    if (sources.exit_code != 0 || !lists_source(sources.output, f.monitor)) {
        f.outcome = O::NoMonitor;
        return f;
    }
    const CommandResult mute = pactl({"get-sink-mute", f.sink});
    f.muted = mute.exit_code == 0 && mute.output.find("yes") != std::string::npos;
    const FirstBytes bytes =
        first_output(AudioCapture::parec_arguments(f.monitor, 48000, 2, 5), setup.parec_timeout_ms);
    f.first_bytes_ms = bytes.after_ms;
    f.waited_ms = setup.parec_timeout_ms;
    if (bytes.missing || !bytes.started)
        f.outcome = O::NoParec;
    else if (bytes.after_ms < 0)
        f.outcome = O::NoBytes;
    else
        f.outcome = f.muted ? O::Muted : O::Delivering;
    return f;
}

}  // namespace qv::doctor
