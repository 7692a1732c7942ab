#include "doctor/report_texts.h"

#include <algorithm>
#include <cstring>

#include "tui/text.h"

namespace qv::doctor {
namespace {

using tui::Lang;

constexpr const char* kNb = "\u00a0";  // no-break space
constexpr const char* kSeparator = " \u00b7 ";

bool ru(Lang l) { return l == Lang::Ru; }
std::string T(Lang l, const std::string& en, const std::string& ru_text) { return ru(l) ? ru_text : en; }
std::string clean(const std::string& outside) { return tui::text::sanitize(outside); }
std::string num(int64_t n) { return std::to_string(n); }
std::string decimal(double v, Lang l) { return tui::detail::one_decimal(v, l); }
std::string size_text(uint32_t w, uint32_t h) { return num(w) + "\u00d7" + num(h); }
std::string size_rate(const StreamSize& s) { return size_text(s.width, s.height) + "@" + num(s.fps); }

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// ---- Desktop capture

std::string capture_backend(const CaptureFinding& f, Lang l) {
    switch (f.backend) {
        case CaptureFinding::Backend::X11:
            return f.display.empty() ? "X11"
                                     : T(l, "X11 on ", std::string("X11 на") + kNb) + clean(f.display);
        case CaptureFinding::Backend::Portal:
            return T(l, "the screen-cast portal", "портал трансляции экрана");
        case CaptureFinding::Backend::Synthetic:
            return T(l, "the test pattern", "тестовая картинка");
    }
    return {};
}

std::string capture_why(const CaptureFinding& f, Lang l) {
    switch (f.why) {
        case CaptureFinding::Why::Requested:
            return "--capture " + clean(f.mode);
        case CaptureFinding::Why::SessionTypeWayland:
            return T(l, "XDG_SESSION_TYPE is wayland", "XDG_SESSION_TYPE = wayland");
        case CaptureFinding::Why::SessionTypeX11:
            return T(l, "XDG_SESSION_TYPE is x11", "XDG_SESSION_TYPE = x11");
        case CaptureFinding::Why::WaylandDisplay:
            return T(l, "WAYLAND_DISPLAY is set", "задан WAYLAND_DISPLAY");
        case CaptureFinding::Why::NoWayland:
            return T(l, "no Wayland session", std::string("сеанс не") + kNb + "Wayland");
    }
    return {};
}

std::string capture_outcome(const CaptureFinding& f, Lang l) {
    const std::string size = size_text(f.width, f.height);
    switch (f.outcome) {
        case CaptureFinding::Outcome::Picture:
            return T(l, "a " + size + " picture", "картинка " + size);
        case CaptureFinding::Outcome::Black:
            return T(l, "a " + size + " picture, entirely black", "картинка " + size + ", полностью чёрная");
        case CaptureFinding::Outcome::NoDisplay:
            return T(l, "no display to open (DISPLAY is not set)",
                     std::string("открывать нечего (DISPLAY не") + kNb + "задан)");
        case CaptureFinding::Outcome::DisplayFailed:
            return T(l, "the X server did not let the agent in or did not answer",
                     std::string("X-сервер не") + kNb + "пустил агента или не" + kNb + "ответил");
        case CaptureFinding::Outcome::PortalNeedsApproval:
            return T(l, "no screen-sharing permission is saved yet, so the first session will ask for it",
                     std::string("разрешение на") + kNb + "показ экрана ещё не" + kNb +
                         "сохранено, первая сессия его спросит");
        case CaptureFinding::Outcome::PortalFailed:
            return T(l, "the portal gave no picture", std::string("портал не") + kNb + "дал картинку");
        case CaptureFinding::Outcome::NoSessionBus:
            return T(l, "no screen-cast portal is reachable: this session has no D-Bus session bus",
                     std::string("портал трансляции экрана недоступен: у") + kNb +
                         "этого сеанса нет шины D-Bus") +
                   (f.bus_detail.empty() ? "" : " (" + clean(f.bus_detail) + ")");
        case CaptureFinding::Outcome::NoPortal:
            return T(l, "no screen-cast portal is reachable: nothing on the session bus provides it",
                     std::string("портал трансляции экрана недоступен: на") + kNb +
                         "шине сеанса его никто не" + kNb + "предоставляет");
        case CaptureFinding::Outcome::TestPattern:
            return T(l, "players see a test pattern, not the desktop",
                     std::string("игроки увидят тестовую картинку, а не") + kNb + "рабочий стол");
    }
    return {};
}

std::string capture_found(const CaptureFinding& f, Lang l) {
    return capture_backend(f, l) + " (" + capture_why(f, l) + "): " + capture_outcome(f, l);
}

std::string capture_fix(const CaptureFinding& f, Lang l) {
    switch (f.outcome) {
        case CaptureFinding::Outcome::Picture:
            return {};
        case CaptureFinding::Outcome::Black:
            return T(l,
                     "On a Wayland desktop the X root of XWayland stays black: use --capture portal (or auto "
                     "in the "
                     "Wayland session); otherwise wake the screen and unlock the PC.",
                     std::string("На") + kNb +
                         "рабочем столе Wayland корневое окно XWayland всегда чёрное: " +
                         "используйте --capture portal (или auto в" + kNb +
                         "сеансе Wayland); иначе включите экран и" + kNb + "разблокируйте ПК.");
        case CaptureFinding::Outcome::NoDisplay:
            return T(l,
                     "Run the agent in the desktop session (the package's user service does), or give "
                     "--display :0.",
                     std::string("Запускайте агент в") + kNb +
                         "сеансе рабочего стола (так делает служба пакета) или укажите --display :0.");
        case CaptureFinding::Outcome::DisplayFailed:
            return T(l,
                     "Log in to the desktop session on this display; a service outside the session also "
                     "needs XAUTHORITY.",
                     std::string("Войдите в") + kNb + "сеанс рабочего стола на" + kNb +
                         "этом дисплее; службе вне сеанса нужен ещё XAUTHORITY.");
        case CaptureFinding::Outcome::PortalNeedsApproval:
            return T(l,
                     "Run quovia-agent --doctor --portal at the PC once and approve the dialog; the "
                     "permission is kept "
                     "in " +
                         clean(f.token_path) + ".",
                     std::string("Один раз запустите quovia-agent --doctor --portal за") + kNb + "этим ПК и" +
                         kNb + "подтвердите диалог; разрешение сохранится в" + kNb + clean(f.token_path) +
                         ".");
        case CaptureFinding::Outcome::PortalFailed:
            return T(l,
                     "Approve the screen-sharing dialog, or check that xdg-desktop-portal and its desktop's "
                     "backend run "
                     "in this session.",
                     std::string("Подтвердите диалог показа экрана или проверьте, что в") + kNb +
                         "этом сеансе работают xdg-desktop-portal и" + kNb +
                         "его модуль для рабочего стола.");
        case CaptureFinding::Outcome::NoSessionBus:
            return T(l,
                     "Run the agent in the desktop session, where its session bus and portal run (the "
                     "package's user service does); on an X11 desktop --capture x11 needs no portal.",
                     std::string("Запускайте агент в") + kNb +
                         "сеансе рабочего стола, где работают его шина и" + kNb +
                         "портал (так делает служба пакета); на" + kNb +
                         "рабочем столе X11 для --capture x11 " + "портал не" + kNb + "нужен.");
        case CaptureFinding::Outcome::NoPortal:
            return T(
                l,
                "Install xdg-desktop-portal and this desktop's portal backend (such as "
                "xdg-desktop-portal-gnome, -kde or -wlr), then log in again.",
                std::string("Установите xdg-desktop-portal и") + kNb +
                    "модуль портала для этого рабочего стола (например, xdg-desktop-portal-gnome, -kde " +
                    "или -wlr), затем войдите заново.");
        case CaptureFinding::Outcome::TestPattern:
            return T(l, "Start the agent with --capture auto (the default) to show the desktop.",
                     std::string("Запускайте агент с") + kNb +
                         "--capture auto (по умолчанию), чтобы показывать рабочий стол.");
    }
    return {};
}

// ---- Encoders

std::string rung_label(const EncoderRung& r, Lang l) {
    return tui::detail::encoder_text(encoder_label(r.name), l);
}

std::string rung_state(const EncoderRung& r, const EncoderLadderFinding& f, Lang l) {
    switch (r.state) {
        case EncoderRung::State::Opened:
            return T(l, "opens", "открывается");
        case EncoderRung::State::NotTried:
            return T(l, "not tried", std::string("не") + kNb + "пробовали") + " (--encoder " +
                   clean(f.requested) + ")";
        case EncoderRung::State::NoDevice:
            return T(l, "no device", "нет устройства") + " (" + clean(r.failure.detail) + ")";
        case EncoderRung::State::EncodeFailed:
            return T(l, "opens but fails its first pictures",
                     std::string("открывается, но") + kNb + "не" + kNb + "кодирует первые кадры") +
                   (r.failure.detail.empty() ? "" : " (" + clean(r.failure.detail) + ")");
        case EncoderRung::State::Failed:
            break;
    }
    switch (r.failure.kind) {
        case EncoderOpenFailure::Kind::NotInBuild:
            return T(l, "not in this FFmpeg", std::string("нет в") + kNb + "этой сборке FFmpeg");
        case EncoderOpenFailure::Kind::NoDevice:
            return T(l, "no device", "нет устройства") + " (" + clean(r.failure.detail) + ")";
        case EncoderOpenFailure::Kind::Refused:
            return T(l, "does not open", std::string("не") + kNb + "открывается") + " (" +
                   clean(r.failure.detail) + ")";
        default:
            return T(l, "cannot be set up", "не" + std::string(kNb) + "удалось подготовить");
    }
}

std::string ladder_found(const EncoderLadderFinding& f, Lang l) {
    std::string out = clean(f.codec == "hevc" ? "HEVC" : "H.264") + ": ";
    for (size_t i = 0; i < f.rungs.size(); ++i) {
        if (i > 0) out += kSeparator;
        out += rung_label(f.rungs[i], l) + " " + rung_state(f.rungs[i], f, l);
    }
    if (const auto chosen = f.chosen())
        out += T(l, " — sessions use ", " — сессии возьмут ") + rung_label(f.rungs[*chosen], l);
    return out;
}

std::string ladder_fix(const EncoderLadderFinding& f, Lang l) {
    const auto broken = std::find_if(f.rungs.begin(), f.rungs.end(), [](const EncoderRung& r) {
        return r.state == EncoderRung::State::EncodeFailed;
    });
    switch (f.verdict()) {
        case Verdict::Ok:
            return {};
        case Verdict::Warn:
            if (broken != f.rungs.end())
                return T(l,
                         rung_label(*broken, l) +
                             " opens but cannot encode: update the GPU driver (for VA-API the VA driver: "
                             "mesa-va-drivers or intel-media-va-driver), then restart the agent; until then "
                             "sessions use the next encoder.",
                         rung_label(*broken, l) + " открывается, но" + kNb + "не" + kNb +
                             "кодирует: обновите драйвер видеокарты (для VA-API драйвер VA: " +
                             "mesa-va-drivers или intel-media-va-driver) и" + kNb +
                             "перезапустите агент; до" + kNb + "тех пор сессии берут следующий кодировщик.");
            return T(
                l,
                "The NVIDIA driver is there but NVENC does not open: install the driver's encoding library "
                "(libnvidia-encode) or update the driver, then restart the agent.",
                std::string("Драйвер NVIDIA есть, но") + kNb + "NVENC не" + kNb +
                    "открывается: установите библиотеку кодирования драйвера (libnvidia-encode) или "
                    "обновите " +
                    "драйвер, затем перезапустите агент.");
        case Verdict::Fail:
            break;
    }
    return T(l,
             "Install an FFmpeg with libx264 (Debian's libavcodec59 has it), or the GPU driver for NVENC or "
             "VA-API.",
             std::string("Установите FFmpeg с") + kNb + "libx264 (он есть в" + kNb + "libavcodec59 из" + kNb +
                 "Debian) или драйвер видеокарты для NVENC или VA-API.");
}

// ---- Encoder speed

std::string speed_found(const EncoderSpeedFinding& f, Lang l) {
    if (!f.ran && !f.failure.empty())
        return T(l, "not measured: ", std::string("не") + kNb + "измерено: ") +
               tui::detail::encoder_text(encoder_label(f.encoder), l) +
               T(l, " stopped encoding (", std::string(" перестал кодировать (")) + clean(f.failure) + ")";
    if (!f.ran)
        return T(l, "not measured: no encoder opens and encodes",
                 std::string("не") + kNb + "измерено: ни один кодировщик не" + kNb + "открывается и" + kNb +
                     "не" + kNb + "кодирует");
    const std::string label = tui::detail::encoder_text(encoder_label(f.encoder), l);
    std::string out = size_rate(f.tested) + T(l, " through ", " через ") + label + ": " +
                      decimal(f.ms_per_frame, l) +
                      T(l, " ms a frame, up to ", std::string(" мс на") + kNb + "кадр, до ") +
                      num(int64_t(f.frames_per_second)) +
                      T(l, " frames a second", std::string(" кадров в") + kNb + "секунду");
    if (!f.holds) {
        // The rest of the frame time goes to capture, sealing and sending.
        const std::string budget = decimal(f.tested.fps > 0 ? 900.0 / f.tested.fps : 0.0, l);
        out += T(l, ": too slow for " + size_rate(f.tested) + ", where a picture may take " + budget + " ms",
                 ": для " + size_rate(f.tested) + " медленно, там на" + kNb + "кадр есть " + budget + " мс");
    }
    return out;
}

std::string speed_fix(const EncoderSpeedFinding& f, Lang l) {
    if (!f.ran && !f.failure.empty())
        return T(
            l,
            "Sessions would end with encode_failed: update the GPU driver, or choose another encoder with "
            "--encoder.",
            std::string("Сессии закончатся с") + kNb +
                "encode_failed: обновите драйвер видеокарты или выберите другой кодировщик через --encoder.");
    if (!f.ran) return T(l, "Fix the Encoders line first.", "Сначала исправьте строку «Кодировщики».");
    if (f.holds) return {};
    if (!f.best)
        return T(l, "Not even " + size_rate(f.smallest) + " holds here: use a GPU encoder or a faster CPU.",
                 std::string("Здесь не") + kNb + "тянет даже " + size_rate(f.smallest) +
                     ": нужен кодировщик видеокарты или процессор быстрее.");
    const StreamSize& b = *f.best;
    const std::string options =
        "--width " + num(b.width) + " --height " + num(b.height) + " --fps " + num(b.fps);
    const std::string ms = f.best_ms_per_frame ? decimal(*f.best_ms_per_frame, l) : std::string("?");
    return T(l,
             "Players get at most " + size_rate(b) + " from this PC (" + ms + " ms a frame): offer that (" +
                 options + "), or use a GPU encoder.",
             std::string("Этот ПК потянет не") + kNb + "больше " + size_rate(b) + " (" + ms + " мс на" + kNb +
                 "кадр): предлагайте столько (" + options + ") или используйте кодировщик видеокарты.");
}

// ---- Sound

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

// ---- Keyboard and mouse

std::string input_found(const InputFinding& f, Lang l) {
    using O = InputFinding::Outcome;
    const std::string path = clean(f.path);
    switch (f.outcome) {
        case O::Off:
            return T(l, "off (--no-input): players can neither type nor move the mouse",
                     std::string("выключены (--no-input): игроки не") + kNb + "смогут ни печатать, ни" + kNb +
                         "двигать мышь");
        case O::RecordedToFile:
            return T(l,
                     "QV_INPUT_EVENT_LOG is set: what players type goes to " + path + ", not to the desktop",
                     std::string("задан QV_INPUT_EVENT_LOG: ввод игроков пишется в") + kNb + path + ", а не" +
                         kNb + "на" + kNb + "рабочий стол");
        case O::Missing:
            return T(l, path + " is missing: the uinput module is not loaded",
                     "нет " + path + ": модуль uinput не" + std::string(kNb) + "загружен");
        case O::NotWritable:
            return T(l, path + " is there, but this user may not write to it (" + clean(f.detail) + ")",
                     path + " есть, но" + std::string(kNb) + "этому пользователю нельзя в" + kNb +
                         "него писать (" + clean(f.detail) + ")");
        case O::CreateFailed:
            return T(l, path + " is writable, but no device could be created (" + clean(f.detail) + ")",
                     std::string("в") + kNb + path + " можно писать, но" + kNb + "устройство не" + kNb +
                         "создаётся (" + clean(f.detail) + ")");
        case O::DeviceMade:
            return T(l, "a virtual keyboard and mouse was created on " + path + " and removed again",
                     std::string("виртуальные клавиатура и") + kNb + "мышь созданы на" + kNb + path + " и" +
                         kNb + "снова удалены");
    }
    return {};
}

std::string input_fix(const InputFinding& f, Lang l) {
    using O = InputFinding::Outcome;
    switch (f.outcome) {
        case O::DeviceMade:
            return {};
        case O::Off:
            return T(l, "Start the agent without --no-input.",
                     std::string("Запускайте агент без") + kNb + "--no-input.");
        case O::RecordedToFile:
            return T(l, "Unset QV_INPUT_EVENT_LOG for real sessions.",
                     "Уберите QV_INPUT_EVENT_LOG для настоящих сессий.");
        case O::Missing:
            if (f.package_installed)
                return T(l, "Run sudo modprobe uinput (the package loads it at every boot).",
                         "Выполните sudo modprobe uinput (пакет загружает его при каждом запуске системы).");
            return T(l,
                     "Run sudo modprobe uinput; to have it at every boot, put uinput in "
                     "/etc/modules-load.d/uinput.conf (the quovia-agent package does that for you).",
                     std::string("Выполните sudo modprobe uinput; чтобы он загружался при") + kNb +
                         "каждом запуске системы, впишите uinput в" + kNb +
                         "/etc/modules-load.d/uinput.conf (пакет quovia-agent делает это сам).");
        case O::NotWritable:
            if (f.package_installed)
                return T(l,
                         "The package gives it to the group input and to the user at the PC's seat: run the "
                         "agent in your "
                         "desktop session, or run sudo usermod -aG input $USER and log in again.",
                         std::string("Пакет отдаёт его группе input и") + kNb + "пользователю за" + kNb +
                             "этим ПК: запускайте агент в" + kNb +
                             "своём сеансе рабочего стола или выполните sudo usermod -aG input $USER и" +
                             kNb + "войдите заново.");
            return T(
                l,
                "Install the quovia-agent package: its udev rule gives the device to the group input and "
                "to the user at the PC's seat (then run the agent in your desktop session, or sudo usermod "
                "-aG input $USER and log in again).",
                std::string("Установите пакет quovia-agent: его правило udev отдаёт устройство группе input "
                            "и") +
                    kNb + "пользователю за" + kNb + "этим ПК (затем запускайте агент в" + kNb +
                    "своём сеансе рабочего стола или выполните sudo usermod -aG input $USER и" + kNb +
                    "войдите заново).");
        case O::CreateFailed:
            return T(l,
                     "Check that it is the kernel's uinput device: ls -l /dev/uinput shows the character "
                     "device 10, 223.",
                     "Проверьте, что это устройство uinput ядра: ls -l /dev/uinput показывает символьное "
                     "устройство "
                     "10, 223.");
    }
    return {};
}

// ---- Ports

std::string port_use(const AgentPort& p, Lang l) {
    if (!ru(l)) return p.use;
    static constexpr std::pair<const char*, const char*> kUses[] = {
        {"video", "видео"},
        {"audio", "звук"},
        {"input", "ввод"},
        {"control", "управление"},
        {"video source", "отправка видео"},
        {"audio source", "отправка звука"},
    };
    for (const auto& [en, ru_use] : kUses)
        if (std::strcmp(en, p.use) == 0) return ru_use;
    return p.use;
}

std::string port_problem(const PortFinding& p, Lang l) {
    std::string text = std::string(socket_kind_name(p.port.kind)) + " " + num(p.port.port) + " (" +
                       port_use(p.port, l) + ")";
    if (p.by_running_agent())
        return text + T(l, " is held by the running agent (pid ", " занят работающим агентом (pid ") +
               num(p.probe.holder->pid) + ")";
    if (p.probe.state == PortState::Refused)
        return text + T(l, " cannot be bound: ", std::string(" нельзя занять: ")) +
               std::strerror(p.probe.error);
    if (p.probe.holder)
        text += T(l, " is taken by ", " занят: ") + clean(p.probe.holder->program) + " (pid " +
                num(p.probe.holder->pid) + ")";
    else
        text += T(l, " is taken (/proc shows no holder of this user)",
                  " занят (/proc не" + std::string(kNb) + "показывает, кем)");
    if (!p.needed)
        text += p.port.offset == 5
                    ? T(l, ", needed only with --audio", std::string(", нужен только с") + kNb + "--audio")
                    : T(l, ", needed only with input on", std::string(", нужен только с") + kNb + "вводом");
    return text;
}

std::string ports_found(const PortsFinding& f, Lang l) {
    std::string free_list;
    std::string problems;
    std::string launcher;
    for (const PortFinding& p : f.ports) {
        if (!p.port.bound_here) {
            launcher += (launcher.empty() ? "" : T(l, " and ", std::string(" и") + kNb)) + num(p.port.port);
            continue;
        }
        if (p.probe.state == PortState::Free) {
            if (p.needed)
                free_list += (free_list.empty() ? "" : ", ") + std::string(socket_kind_name(p.port.kind)) +
                             " " + num(p.port.port);
            continue;
        }
        problems += (problems.empty() ? "" : "; ") + port_problem(p, l);
    }
    std::string out = T(l, "port base ", "база портов ") + num(f.base) + ": ";
    if (!free_list.empty()) out += free_list + T(l, " free", " свободны");
    if (!problems.empty()) out += (free_list.empty() ? "" : "; ") + problems;
    out += "; " + launcher + T(l, " are the launcher's", " — порты лаунчера");
    if (f.base_claimed_by) {
        out +=
            T(l, "; an agent runs on this port base", "; на" + std::string(kNb) + "этой базе работает агент");
        if (f.base_claimed_by->pid > 0) out += " (pid " + num(f.base_claimed_by->pid) + ")";
    }
    return out;
}

std::string ports_fix(const PortsFinding& f, Lang l) {
    if (f.verdict() == Verdict::Ok) return {};
    for (const PortFinding& p : f.ports) {
        if (p.probe.state == PortState::Free || p.by_running_agent()) continue;
        if (p.probe.state == PortState::Refused)
            return T(
                l, "Choose a PORT_BASE of 1024 or more in agent.env (--port-base).",
                std::string("Выберите PORT_BASE от") + kNb + "1024 в" + kNb + "agent.env (--port-base).");
        if (p.probe.holder)
            return T(l,
                     "Close " + clean(p.probe.holder->program) + " (pid " + num(p.probe.holder->pid) +
                         ") or choose another PORT_BASE in agent.env (--port-base).",
                     "Закройте " + clean(p.probe.holder->program) + " (pid " + num(p.probe.holder->pid) +
                         ") или выберите другой PORT_BASE в" + kNb + "agent.env (--port-base).");
        return T(l,
                 "Find the program with sudo ss -lptun | grep " + num(p.port.port) +
                     ", close it or choose another PORT_BASE in agent.env (--port-base).",
                 "Найдите программу: sudo ss -lptun | grep " + num(p.port.port) +
                     ", закройте её или выберите другой PORT_BASE в" + kNb + "agent.env (--port-base).");
    }
    return {};
}

// ---- Platform

std::string endpoint(const PlatformFinding& f) {
    const std::string host = f.host.find(':') != std::string::npos ? "[" + f.host + "]" : f.host;
    return std::string(f.tls ? "wss://" : "ws://") + clean(host) + ":" + num(f.port);
}

// What went well before the step that answers: over ws:// there is no TLS to speak of.
std::string steps_fine(const PlatformFinding& f, Lang l) {
    if (f.tls)
        return T(l, "DNS, TCP and TLS fine", std::string("DNS, TCP и") + kNb + "TLS в" + kNb + "порядке");
    return T(l, "DNS and TCP fine", std::string("DNS и") + kNb + "TCP в" + kNb + "порядке");
}

std::string seconds_text(int ms, Lang l) { return num(ms / 1000) + T(l, " s", std::string(kNb) + "с"); }

std::string flaw_text(const PlatformFinding& f, Lang l) {
    switch (f.flaw) {
        case UpgradeOutcome::Flaw::NoUpgradeHeader:
            return T(l, "without Upgrade: websocket", std::string("без") + kNb + "Upgrade: websocket");
        case UpgradeOutcome::Flaw::AcceptKeyMissing:
            return T(l, "without Sec-WebSocket-Accept", std::string("без") + kNb + "Sec-WebSocket-Accept");
        case UpgradeOutcome::Flaw::AcceptKeyWrong:
        case UpgradeOutcome::Flaw::None:
            break;
    }
    return T(
        l, "with a Sec-WebSocket-Accept that does not match the request",
        std::string("с") + kNb + "Sec-WebSocket-Accept, который не" + kNb + "подходит к" + kNb + "запросу");
}

std::string platform_found(const PlatformFinding& f, Lang l) {
    using O = PlatformFinding::Outcome;
    const std::string where = endpoint(f);
    const std::string at = f.address.empty() ? where : where + " (" + clean(f.address) + ")";
    switch (f.outcome) {
        case O::Standalone:
            return T(l, "no --saas-url: the PC runs standalone and is not offered for rent",
                     std::string("нет --saas-url: ПК работает автономно и") + kNb + "не" + kNb + "сдаётся в" +
                         kNb + "аренду");
        case O::StandaloneWithoutHash:
            return T(l,
                     "no --saas-url and no --token-sha256: the PC runs standalone and refuses every launcher",
                     std::string("нет ни") + kNb + "--saas-url, ни" + kNb +
                         "--token-sha256: ПК работает автономно и" + kNb + "отказывает любому лаунчеру");
        case O::BadUrl:
            return f.detail.empty() ? T(l, "the URL cannot be used", std::string("адрес нельзя использовать"))
                                    : clean(f.detail);
        case O::NoDns:
            return clean(f.host) +
                   T(l, ": the name does not resolve (", std::string(": имя не") + kNb + "находится (") +
                   clean(f.detail) + ")";
        case O::NoTcp:
            return at + T(l, ": no TCP connection (", ": нет TCP-соединения (") +
                   (f.detail.empty() ? T(l, "no answer within ", std::string("нет ответа за") + kNb) +
                                           seconds_text(f.waited_ms, l)
                                     : clean(f.detail)) +
                   ")";
        case O::NotTls:
            return at + T(l, ": the server does not speak TLS on that port",
                          std::string(": сервер на") + kNb + "этом порту работает без" + kNb + "TLS");
        case O::TlsFailed:
            return at + T(l, ": TLS failed: ", std::string(": TLS не") + kNb + "установлен: ") +
                   (f.detail.empty() ? T(l, "no answer within ", std::string("нет ответа за") + kNb) +
                                           seconds_text(f.waited_ms, l)
                                     : clean(f.detail));
        case O::NoToken:
            return at + ": " + steps_fine(f, l) +
                   T(l, ", but there is no token to try", std::string(", но") + kNb + "токена нет");
        case O::AgentRunning:
            return at + ": " + steps_fine(f, l) +
                   T(l,
                     "; the token was not tried: an agent of this user runs (its stop channel answers), and "
                     "a "
                     "second connection with its token would close its link (4009)",
                     std::string("; токен не") + kNb +
                         "проверялся: работает агент этого пользователя (отвечает его канал остановки), " +
                         "а второе соединение с" + kNb + "тем же токеном закрыло бы его связь (4009)");
        case O::NoAnswer:
            return at +
                   T(l, ": the WebSocket upgrade got no complete answer within ",
                     std::string(": на") + kNb + "запрос WebSocket нет полного ответа за" + kNb) +
                   seconds_text(f.waited_ms, l) + (f.detail.empty() ? "" : " (" + clean(f.detail) + ")");
        case O::UpgradeCut:
            return at +
                   T(l, ": the server closed the connection during the WebSocket upgrade",
                     std::string(": сервер закрыл соединение во") + kNb + "время запроса WebSocket") +
                   (f.detail.empty() ? "" : " (" + clean(f.detail) + ")");
        case O::NotHttp:
            return at + T(l,
                          ": the server on that port does not answer in HTTP, so it is no WebSocket server",
                          std::string(": сервер на") + kNb + "этом порту отвечает не" + kNb +
                              "по HTTP, то есть это не" + kNb + "сервер WebSocket");
        case O::NotWebSocket:
            return at + T(l, ": the server answered 101 ", std::string(": сервер ответил 101 ")) +
                   flaw_text(f, l) +
                   T(l, ": not a WebSocket upgrade the agent can use",
                     std::string(": агент не") + kNb + "может работать с" + kNb + "таким переходом на" + kNb +
                         "WebSocket");
        case O::TokenRefused:
            return at + T(l, ": the platform answered HTTP ", ": платформа ответила HTTP ") +
                   num(f.http_status) + ": token refused" +
                   T(l, "", std::string(" (токен не") + kNb + "принят)");
        case O::Rejected:
            return at + T(l, ": the platform answered HTTP ", ": платформа ответила HTTP ") +
                   num(f.http_status) +
                   T(l, " instead of the upgrade", std::string(" вместо перехода на") + kNb + "WebSocket");
        case O::Accepted:
            return at + ": " + steps_fine(f, l) +
                   T(l, "; the platform accepted the token", "; платформа приняла токен") +
                   (f.tls ? ""
                          : T(l, ", over ws:// without TLS",
                              std::string(", по") + kNb + "ws:// без" + kNb + "TLS"));
    }
    return {};
}

std::string platform_fix(const PlatformFinding& f, Lang l) {
    using O = PlatformFinding::Outcome;
    switch (f.outcome) {
        case O::Accepted:
            return f.tls
                       ? std::string()
                       : T(l, "Use wss://: over ws:// the token travels unencrypted.",
                           std::string("Используйте wss://: по") + kNb + "ws:// токен идёт незашифрованным.");
        case O::Standalone:
            return T(l, "Set SAAS_URL and QV_TOKEN in agent.env (the service passes them on).",
                     std::string("Задайте SAAS_URL и") + kNb + "QV_TOKEN в" + kNb +
                         "agent.env (служба передаст их агенту).");
        case O::StandaloneWithoutHash:
            return T(
                l,
                "Set TOKEN_SHA256 in agent.env (--token-sha256) to the SHA-256 of the launchers' session "
                "token, 64 hex digits (printf '%s' TOKEN | sha256sum), or SAAS_URL and QV_TOKEN to rent "
                "the PC out.",
                std::string("Задайте TOKEN_SHA256 в") + kNb +
                    "agent.env (--token-sha256): SHA-256 сессионного токена лаунчеров, 64 шестнадцатеричные "
                    "цифры (printf '%s' TOKEN | sha256sum), или SAAS_URL и" +
                    kNb + "QV_TOKEN, чтобы сдавать ПК в" + kNb + "аренду.");
        case O::BadUrl:
            return T(l, "Give the platform's address as wss://host[:port] (SAAS_URL in agent.env).",
                     std::string("Укажите адрес платформы в") + kNb + "виде wss://host[:port] (SAAS_URL в" +
                         kNb + "agent.env).");
        case O::NoDns:
            return T(l, "Check the host in SAAS_URL and this PC's DNS (getent hosts " + clean(f.host) + ").",
                     std::string("Проверьте имя в") + kNb + "SAAS_URL и" + kNb +
                         "DNS этого ПК (getent hosts " + clean(f.host) + ").");
        case O::NoTcp:
            return T(l,
                     "Check that this PC reaches the Internet and that no firewall blocks port " +
                         num(f.port) + ".",
                     std::string("Проверьте, что ПК выходит в") + kNb + "Интернет и" + kNb + "что порт " +
                         num(f.port) + " не" + kNb + "закрыт файрволом.");
        case O::NotTls:
            return T(l,
                     "Check the port in SAAS_URL: something without TLS answers on port " + num(f.port) +
                         ", where the platform's wss:// address needs TLS (it is usually port 443).",
                     std::string("Проверьте порт в") + kNb + "SAAS_URL: на" + kNb + "порту " + num(f.port) +
                         " отвечает сервер без" + kNb + "TLS, а" + kNb +
                         "адресу wss:// платформы нужен TLS " + "(обычно это порт 443).");
        case O::TlsFailed:
            return T(
                l,
                "The certificate is not trusted here or names another host: check SAAS_URL; behind a company "
                "proxy its CA must be in the system's trust store.",
                std::string("Сертификату здесь не") + kNb + "доверяют или он выписан на" + kNb +
                    "другое имя: проверьте SAAS_URL; за" + kNb + "прокси компании его CA должен быть в" +
                    kNb + "хранилище доверенных сертификатов системы.");
        case O::NoToken:
            return T(l,
                     "Put this PC's agent token, as the platform issued it for this PC, into the QV_TOKEN "
                     "line of agent.env.",
                     std::string("Впишите токен агента, который платформа выдала для") + kNb + "этого ПК, в" +
                         kNb + "строку QV_TOKEN файла agent.env.");
        case O::TokenRefused:
            return T(
                l,
                "The platform refused QV_TOKEN: put the agent token the platform issued for this PC (each PC "
                "has its own) into the QV_TOKEN line of agent.env, then restart the agent.",
                std::string("Платформа не") + kNb + "приняла QV_TOKEN: впишите в" + kNb +
                    "строку QV_TOKEN файла agent.env токен агента, который платформа выдала для" + kNb +
                    "этого ПК (у" + kNb + "каждого ПК свой), и" + kNb + "перезапустите агент.");
        case O::AgentRunning:
            return T(l,
                     "To try the token, stop the agent first (systemctl --user stop quovia-agent) and run "
                     "--doctor again.",
                     std::string("Чтобы проверить токен, сначала остановите агент (systemctl --user stop "
                                 "quovia-agent) и") +
                         kNb + "снова запустите --doctor.");
        case O::NotHttp:
        case O::NotWebSocket:
            return T(
                l,
                "Check the host and port in SAAS_URL: another server answers there (or a proxy on the way "
                "changes the upgrade).",
                std::string("Проверьте имя и") + kNb + "порт в" + kNb +
                    "SAAS_URL: там отвечает другой сервер (или прокси по" + kNb + "пути меняет запрос).");
        case O::NoAnswer:
        case O::UpgradeCut:
        case O::Rejected:
            return T(
                l, "Check SAAS_URL; when it is right, the platform may be down: try again later.",
                std::string(
                    "Проверьте SAAS_URL; если он верен, платформа может быть недоступна: попробуйте позже."));
    }
    return {};
}

// ---- Files

std::string place_state(const PlaceFinding& p, Lang l) {
    switch (p.state) {
        case PlaceFinding::State::Private:
            return T(l, "writable, private", std::string("запись есть, другим закрыт"));
        case PlaceFinding::State::WillBeCreated:
            return T(l, "will be created", "будет создан");
        case PlaceFinding::State::NotWritable:
            return T(l, "cannot be written", "запись невозможна") + " (" + clean(p.detail) + ")";
        case PlaceFinding::State::OpenToOthers:
            return T(l, "its directory " + clean(p.dir) + " is open to other users",
                     "его каталог " + clean(p.dir) + " открыт другим пользователям");
    }
    return {};
}

std::string files_found(const FilesFinding& f, Lang l) {
    return T(l, "log ", "лог ") + clean(f.log.path) + ": " + place_state(f.log, l) + "; " +
           T(l, "screen-sharing permission ", "разрешение на" + std::string(kNb) + "показ экрана ") +
           clean(f.token.path) + ": " + place_state(f.token, l);
}

std::string files_fix(const FilesFinding& f, Lang l) {
    std::string out;
    auto add = [&](const std::string& text) { out += (out.empty() ? "" : " ") + text; };
    if (f.log.state == PlaceFinding::State::NotWritable)
        add(T(l,
              "Give the log a writable place with QV_LOG_FILE or XDG_STATE_HOME (without one the screen runs "
              "without a log).",
              std::string("Дайте логу место с") + kNb +
                  "правом записи через QV_LOG_FILE или XDG_STATE_HOME (иначе экран работает без" + kNb +
                  "лога)."));
    if (f.token.state == PlaceFinding::State::NotWritable)
        add(T(l,
              "Make " + clean(f.token.dir) +
                  " writable, or every session asks for the screen-sharing permission again.",
              "Разрешите запись в" + std::string(kNb) + clean(f.token.dir) +
                  ", иначе каждая сессия снова спросит разрешение на" + kNb + "показ экрана."));
    for (const PlaceFinding* p : {&f.log, &f.token})
        if (p->state == PlaceFinding::State::OpenToOthers) add("chmod 700 " + clean(p->dir));
    return out;
}

}  // namespace

std::string check_name(const Finding& finding, Lang l) {
    return std::visit(
        Overloaded{
            [&](const CaptureFinding&) { return T(l, "Desktop capture", "Захват экрана"); },
            [&](const EncoderLadderFinding&) { return T(l, "Encoders", "Кодировщики"); },
            [&](const EncoderSpeedFinding&) { return T(l, "Encoder speed", "Скорость кодирования"); },
            [&](const SoundFinding&) { return T(l, "Sound", "Звук"); },
            [&](const InputFinding&) {
                return T(l, "Keyboard and mouse", std::string("Клавиатура и") + kNb + "мышь");
            },
            [&](const PortsFinding&) { return T(l, "Ports", "Порты"); },
            [&](const PlatformFinding&) { return T(l, "Platform", "Платформа"); },
            [&](const FilesFinding&) { return T(l, "Files", "Файлы"); },
        },
        finding);
}

std::string check_key(const Finding& finding) {
    static constexpr const char* kKeys[] = {"capture", "encoders", "encoder_speed", "sound",
                                            "input",   "ports",    "platform",      "files"};
    static_assert(std::size(kKeys) == std::variant_size_v<Finding>);
    return kKeys[finding.index()];
}

std::string found_text(const Finding& finding, Lang l) {
    return std::visit(Overloaded{
                          [&](const CaptureFinding& f) { return capture_found(f, l); },
                          [&](const EncoderLadderFinding& f) { return ladder_found(f, l); },
                          [&](const EncoderSpeedFinding& f) { return speed_found(f, l); },
                          [&](const SoundFinding& f) { return sound_found(f, l); },
                          [&](const InputFinding& f) { return input_found(f, l); },
                          [&](const PortsFinding& f) { return ports_found(f, l); },
                          [&](const PlatformFinding& f) { return platform_found(f, l); },
                          [&](const FilesFinding& f) { return files_found(f, l); },
                      },
                      finding);
}

std::string fix_text(const Finding& finding, Lang l) {
    if (verdict_of(finding) == Verdict::Ok) return {};
    return std::visit(Overloaded{
                          [&](const CaptureFinding& f) { return capture_fix(f, l); },
                          [&](const EncoderLadderFinding& f) { return ladder_fix(f, l); },
                          [&](const EncoderSpeedFinding& f) { return speed_fix(f, l); },
                          [&](const SoundFinding& f) { return sound_fix(f, l); },
                          [&](const InputFinding& f) { return input_fix(f, l); },
                          [&](const PortsFinding& f) { return ports_fix(f, l); },
                          [&](const PlatformFinding& f) { return platform_fix(f, l); },
                          [&](const FilesFinding& f) { return files_fix(f, l); },
                      },
                      finding);
}

const char* verdict_word(Verdict v) {
    switch (v) {
        case Verdict::Ok:
            return "OK";
        case Verdict::Warn:
            return "WARN";
        case Verdict::Fail:
            break;
    }
    return "FAIL";
}

std::string report_title(const Report& report, Lang l) {
    std::string agent = T(l, "Quovia agent", "Агент Quovia");
    if (!report.version.empty()) {
        agent += ' ';
        agent += clean(report.version);
    }
    if (!report.hostname.empty()) agent += T(l, " on ", std::string(" на") + kNb) + clean(report.hostname);
    return agent +
           T(l, ": is this PC ready to be rented?", std::string(": готов ли этот ПК к") + kNb + "аренде?");
}

std::string summary_text(const Report& report, Lang l) {
    const Tally t = tally(report);
    const std::string counts = num(t.ok) + " OK, " + num(t.warn) + " WARN, " + num(t.fail) + " FAIL";
    const std::string took =
        " (" + decimal(double(report.elapsed_ms) / 1000.0, l) + T(l, " s)", std::string(kNb) + "с)");
    if (t.fail > 0)
        return T(l, "Not ready to be rented: ", std::string("Не готов к") + kNb + "аренде: ") + counts +
               T(l, " — fix the FAIL lines first", " — сначала исправьте строки FAIL") + took;
    if (t.warn > 0)
        return T(l, "Ready to be rented, with warnings: ",
                 std::string("Готов к") + kNb + "аренде, но есть замечания: ") +
               counts + took;
    return T(l, "Ready to be rented: ", std::string("Готов к") + kNb + "аренде: ") + counts + took;
}

}  // namespace qv::doctor
