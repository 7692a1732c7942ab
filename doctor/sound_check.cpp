#include "doctor/sound_check.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "audio/audio_capture.h"
#include "core/child_process.h"
#include "doctor/bounded_command.h"
#include "doctor/doctor_settings.h"
#include "doctor/words.h"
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

SoundFinding SoundFinding::run(const CheckInputs& in, const Report&) {
    SoundCheckSetup setup;
    setup.audio = in.session.audio.enabled;
    return check_sound(setup);
}

Verdict SoundFinding::verdict() const {
    if (outcome == Outcome::Off || outcome == Outcome::Delivering) return Verdict::Ok;
    return outcome == Outcome::Muted ? Verdict::Warn : Verdict::Fail;
}

nlohmann::json SoundFinding::facts() const {
    return {{"sink", sink}, {"monitor", monitor}, {"muted", muted}, {"first_bytes_ms", first_bytes_ms}};
}

// ---- What the report says

using namespace words;

namespace {

std::string sound_found(const SoundFinding& f, Lang l) {
    using O = SoundFinding::Outcome;
    const std::string sink = clean(f.sink);
    const std::string monitor = clean(f.monitor);
    switch (f.outcome) {
        case O::Off:
            return T(l, "off (no --audio): sessions stream no sound",
                     std::string("выключен (нет --audio): сессии идут без") + kNb + "звука");
        case O::NoPactl:
            return T(l, "pactl is not installed", std::string("pactl не") + kNb + "установлен");
        case O::NoParec:
            return T(l, "parec is not installed", std::string("parec не") + kNb + "установлен");
        case O::NoServer:
            return T(l, "pactl reaches no sound server",
                     std::string("pactl не") + kNb + "находит звуковой сервер") +
                   (f.detail.empty() ? "" : " (" + clean(f.detail) + ")");
        case O::NoDefaultSink:
            return T(l, "the sound server names no default output",
                     std::string("у звукового сервера нет выхода по") + kNb + "умолчанию");
        case O::NoMonitor:
            return T(l, "the default output " + sink + " has no monitor source " + monitor,
                     std::string("у выхода по") + kNb + "умолчанию " + sink + " нет источника-монитора " +
                         monitor);
        case O::Muted:
            return T(l, "the default output " + sink + " is muted: players hear silence",
                     std::string("у выхода по") + kNb + "умолчанию " + sink +
                         " выключен звук: игроки услышат тишину");
        case O::NoBytes: {
            const std::string waited = decimal(f.waited_ms / 1000.0, l);
            return T(l, "parec gave no sound data from " + monitor + " within " + waited + " s",
                     std::string("parec не") + kNb + "дал данных с" + kNb + monitor + " за" + kNb + waited +
                         kNb + "с");
        }
        case O::Delivering:
            return T(l,
                     sink + ", its monitor " + monitor + ": parec delivers sound data (the first after " +
                         num(f.first_bytes_ms) + " ms)",
                     sink + ", монитор " + monitor + ": parec отдаёт данные (первые через " +
                         num(f.first_bytes_ms) + " мс)");
    }
    return {};
}

std::string sound_fix(const SoundFinding& f, Lang l) {
    using O = SoundFinding::Outcome;
    switch (f.outcome) {
        case O::Off:
        case O::Delivering:
            return {};
        case O::NoPactl:
        case O::NoParec:
            return "sudo apt-get install pulseaudio-utils";
        case O::NoServer:
            return T(l,
                     "Run the agent in the desktop session, where PulseAudio (or PipeWire's pulse server) "
                     "runs, or set "
                     "PULSE_SERVER.",
                     std::string("Запускайте агент в") + kNb +
                         "сеансе рабочего стола, где работает PulseAudio (или pulse-сервер PipeWire), или "
                         "задайте " +
                         "PULSE_SERVER.");
        case O::NoDefaultSink:
        case O::NoMonitor:
            return T(l, "Choose an output device in the sound settings.",
                     std::string("Выберите устройство вывода в") + kNb + "настройках звука.");
        case O::Muted:
            return T(l, "Unmute it: pactl set-sink-mute @DEFAULT_SINK@ 0",
                     "Включите звук: pactl set-sink-mute @DEFAULT_SINK@ 0");
        case O::NoBytes:
            return T(
                l,
                "Check that the sound server runs for this user (pactl info) and that the output is not "
                "taken "
                "for exclusive use.",
                std::string("Проверьте, что звуковой сервер работает для этого пользователя (pactl info) и") +
                    kNb + "что выход не" + kNb + "занят монопольно.");
    }
    return {};
}

}  // namespace

std::string SoundFinding::name(Lang l) { return T(l, "Sound", "Звук"); }
std::string SoundFinding::found(Lang l) const { return sound_found(*this, l); }
std::string SoundFinding::fix(Lang l) const { return sound_fix(*this, l); }

}  // namespace qv::doctor
