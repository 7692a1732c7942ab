#include "doctor/capture_check.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "capture/portal_capture.h"
#include "capture/restore_token_store.h"
#include "capture/screencast_portal.h"
#include "capture/x11_capture.h"
#include "core/process_flags.h"
#include "doctor/doctor_settings.h"
#include "doctor/words.h"

namespace qv::doctor {
namespace {

using Outcome = CaptureFinding::Outcome;

constexpr int kReachTimeoutMs = 5000;

CaptureFinding::Why why_of(AutoCaptureReason reason) {
    switch (reason) {
        case AutoCaptureReason::SessionTypeWayland:
            return CaptureFinding::Why::SessionTypeWayland;
        case AutoCaptureReason::SessionTypeX11:
            return CaptureFinding::Why::SessionTypeX11;
        case AutoCaptureReason::WaylandDisplay:
            return CaptureFinding::Why::WaylandDisplay;
        case AutoCaptureReason::NoWayland:
            break;
    }
    return CaptureFinding::Why::NoWayland;
}

// One picture from an initialised backend: its size and whether it shows anything.
void take_picture(ICapture& capture, CaptureFinding& f, Outcome failed) {
    CapturedFrame frame;
    if (capture.capture_frame(frame) != 0) {
        f.outcome = failed;
        return;
    }
    f.width = frame.width;
    f.height = frame.height;
    f.outcome = entirely_black(frame) ? Outcome::Black : Outcome::Picture;
}

void check_x11(CaptureFinding& f) {
    if (f.display.empty()) {
        f.outcome = Outcome::NoDisplay;
        return;
    }
    X11Capture x11(f.display);
    x11.set_stop_predicate([] { return shutdown_flag.load(); });
    if (!x11.init()) {
        f.outcome = Outcome::DisplayFailed;
        return;
    }
    take_picture(x11, f, Outcome::DisplayFailed);
    x11.shutdown();
}

void check_portal(CaptureFinding& f, const CaptureCheckSetup& setup) {
    // Asked of the bus alone: without a portal no permission, saved or not, gives a picture.
    switch (reach_portal(std::min(setup.portal_timeout_ms, kReachTimeoutMs), f.bus_detail)) {
        case PortalReach::NoBus:
            f.outcome = Outcome::NoSessionBus;
            return;
        case PortalReach::NoPortal:
            f.outcome = Outcome::NoPortal;
            return;
        case PortalReach::Reachable:
            break;
    }
    const bool saved = !RestoreTokenStore(setup.token_path).load().empty();
    if (!saved && !setup.open_dialog) {
        f.outcome = Outcome::PortalNeedsApproval;
        return;
    }
    PortalTimeouts timeouts;
    if (saved && !setup.open_dialog) {
        // A saved permission answers at once; one that no longer does must not hold the report.
        timeouts.call_ms = timeouts.create_session_ms = timeouts.select_sources_ms = setup.portal_timeout_ms;
        timeouts.start_with_token_ms = timeouts.first_frame_with_token_ms = setup.portal_timeout_ms;
    }
    PortalCapture portal(timeouts);
    if (!portal.init()) {
        f.outcome = Outcome::PortalFailed;
        return;
    }
    take_picture(portal, f, Outcome::PortalFailed);
    portal.shutdown();
}

}  // namespace

bool entirely_black(const CapturedFrame& frame) {
    const auto pixels = frame.pixels();
    for (size_t i = 0; i + 3 < pixels.size(); i += 4)
        if (pixels[i] | pixels[i + 1] | pixels[i + 2]) return false;
    return true;
}

CaptureFinding check_capture(const CaptureCheckSetup& setup) {
    CaptureFinding f;
    f.mode = setup.mode;
    f.token_path = setup.token_path;
    f.why = CaptureFinding::Why::Requested;
    if (setup.mode == "synthetic") {
        f.backend = CaptureFinding::Backend::Synthetic;
        f.outcome = Outcome::TestPattern;
        return f;
    }
    bool portal = setup.mode == "portal";
    if (setup.mode == "auto") {
        const AutoCapture choice = auto_capture_choice();
        portal = choice.portal;
        f.why = why_of(choice.reason);
    }
    if (portal) {
        f.backend = CaptureFinding::Backend::Portal;
        check_portal(f, setup);
        return f;
    }
    f.backend = CaptureFinding::Backend::X11;
    f.display = setup.display;
    if (f.display.empty()) {
        const char* env = std::getenv("DISPLAY");
        f.display = env ? env : "";
    }
    check_x11(f);
    return f;
}

CaptureFinding CaptureFinding::run(const CheckInputs& in, const Report&) {
    CaptureCheckSetup setup;
    setup.mode = in.session.capture.mode;
    setup.display = in.session.capture.display;
    setup.open_dialog = in.doctor.open_portal_dialog;
    setup.token_path = in.doctor.token_path;
    return check_capture(setup);
}

Verdict CaptureFinding::verdict() const {
    switch (outcome) {
        case Outcome::Picture:
            return Verdict::Ok;
        case Outcome::Black:
        case Outcome::PortalNeedsApproval:
        case Outcome::TestPattern:
            return Verdict::Warn;
        case Outcome::NoDisplay:
        case Outcome::DisplayFailed:
        case Outcome::PortalFailed:
        case Outcome::NoSessionBus:
        case Outcome::NoPortal:
            break;
    }
    return Verdict::Fail;
}

nlohmann::json CaptureFinding::facts() const {
    static constexpr const char* kBackends[] = {"x11", "portal", "synthetic"};
    return {{"mode", mode},       {"backend", kBackends[size_t(backend)]},
            {"display", display}, {"width", width},
            {"height", height},   {"black", outcome == Outcome::Black}};
}

// ---- What the report says

using namespace words;

namespace {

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

}  // namespace

std::string CaptureFinding::name(Lang l) { return T(l, "Desktop capture", "Захват экрана"); }
std::string CaptureFinding::found(Lang l) const { return capture_found(*this, l); }
std::string CaptureFinding::fix(Lang l) const { return capture_fix(*this, l); }

}  // namespace qv::doctor
