#include "doctor/platform_check.h"

#include <netdb.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/child_process.h"
#include "core/clock.h"
#include "core/sigpipe_block.h"
#include "core/unique_fd.h"
#include "core/unix_socket.h"
#include "doctor/bounded_command.h"
#include "doctor/doctor_settings.h"
#include "doctor/words.h"
#include "platform/transport.h"
#include "platform/ws_codec.h"
#include "platform/ws_upgrade.h"

namespace qv::doctor {
namespace {

using O = PlatformFinding::Outcome;

constexpr uint16_t kCloseNormal = 1000;
constexpr int kGoodbyeWaitMs = 1000;  // for the platform's side of the close

constexpr int kNotFound = 2;  // getent: the name is not known

// The addresses of `host` as this PC's resolver gives them (getent asks what getaddrinfo asks),
// in a child with a deadline: a resolver that does not answer costs the deadline only.
std::vector<std::string> lookup_addresses(const std::string& host, int timeout_ms, std::string& error) {
    const CommandResult r = run_command({"getent", "ahosts", host}, timeout_ms);
    std::vector<std::string> addresses;
    if (r.timed_out) {
        error = "no answer within " + std::to_string(timeout_ms / 1000) + " s";
        return addresses;
    }
    if (r.exit_code == kNotFound) {
        error = "the name is not known";
        return addresses;
    }
    // "127.0.0.1       STREAM localhost"
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, kind;
        fields >> address >> kind;
        if (kind == "STREAM" && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    if (addresses.empty())
        error = r.exit_code == kExecFailedStatus ? "getent is not installed" : "no address";
    return addresses;
}

// One numeric address, ready to connect to.
struct Address {
    addrinfo* info = nullptr;
    explicit Address(const std::string& text, uint16_t port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        if (::getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &info) != 0) info = nullptr;
    }
    ~Address() {
        if (info) ::freeaddrinfo(info);
    }
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;
};

// One non-blocking connect within the deadline; the errno of its failure.
int connect_within(const addrinfo* ai, int timeout_ms) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) return errno;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) return errno;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// Interrupts the transport when the step has not finished in time.
class StepDeadline {
public:
    StepDeadline(Transport& transport, int timeout_ms)
        : thread_([this, &transport, timeout_ms] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; }))
                  transport.interrupt();
          }) {}
    ~StepDeadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

void say_goodbye(Transport& transport, int wait_ms) {
    std::vector<uint8_t> frame;
    const uint8_t payload[2] = {uint8_t(kCloseNormal >> 8), uint8_t(kCloseNormal & 0xff)};
    std::array<uint8_t, 4> mask{};
    randombytes_buf(mask.data(), mask.size());
    ws::append_frame(frame, ws::kClose, payload, mask);
    if (transport.write_all(frame.data(), frame.size())) transport.close_after_peer(wait_ms);
}

// The connector's own handshake, with its Host header; the outcome in the finding's terms.
void upgrade(Transport& transport, const PlatformCheckSetup& setup, PlatformFinding& f) {
    UpgradeRequest request;
    request.host_header = ws::host_header_value(f.host, f.port, f.tls);
    request.agent_token = setup.token.view();
    request.timeout_ms = setup.step_timeout_ms;
    ws::MessageReader frames;  // what a platform sends behind its 101 is not read here
    const UpgradeOutcome u = upgrade_to_websocket(transport, request, frames);
    f.http_status = u.http_status;
    f.flaw = u.flaw;
    using Kind = UpgradeOutcome::Kind;
    switch (u.kind) {
        case Kind::Accepted:
            f.outcome = O::Accepted;
            say_goodbye(transport, std::min(setup.step_timeout_ms, kGoodbyeWaitMs));
            return;
        case Kind::TokenRefused:
            f.outcome = O::TokenRefused;
            return;
        case Kind::Refused:
            f.outcome = O::Rejected;
            return;
        case Kind::NotWebSocket:
            f.outcome = O::NotWebSocket;
            return;
        case Kind::NotHttp:
            f.outcome = O::NotHttp;
            return;
        case Kind::Closed:
        case Kind::NotSent:
            f.outcome = O::UpgradeCut;
            f.detail = u.failure;
            return;
        case Kind::NoAnswer:
        case Kind::Stopped:
            break;
    }
    f.outcome = O::NoAnswer;
    f.waited_ms = setup.step_timeout_ms;
}

}  // namespace

PlatformFinding check_platform(const PlatformCheckSetup& setup) {
    PlatformFinding f;
    f.url = setup.url;
    if (setup.url.empty()) {
        f.outcome = setup.token_sha256.empty() ? O::StandaloneWithoutHash : O::Standalone;
        return f;
    }
    f.host = setup.target.host;
    f.port = setup.target.port;
    f.tls = setup.target.tls;
    if (!setup.target.ok) {
        f.outcome = O::BadUrl;
        f.detail = setup.target.error;
        return f;
    }
    std::string why;
    const std::vector<std::string> addresses = lookup_addresses(f.host, setup.step_timeout_ms, why);
    if (addresses.empty()) {
        f.outcome = O::NoDns;
        f.detail = why;
        return f;
    }
    int error = EADDRNOTAVAIL;
    for (const std::string& text : addresses) {
        const Address address(text, f.port);
        if (!address.info) continue;
        f.address = text;
        error = connect_within(address.info, setup.step_timeout_ms);
        if (error == 0) break;
    }
    if (error != 0) {
        f.outcome = O::NoTcp;
        f.detail = std::strerror(error);
        return f;
    }
    // TLS the agent's own way: its transport, its verification, its words for a failure. A
    // peer gone mid-way costs this check, not the report (the doctor runs before the agent
    // ignores SIGPIPE).
    const SigpipeBlock no_sigpipe;
    Transport transport("Doctor");
    bool open = false;
    {
        StepDeadline deadline(transport, setup.step_timeout_ms);
        open = transport.open(f.host, f.port, f.tls);
    }
    if (!open) {
        f.outcome = !f.tls ? O::NoTcp : transport.peer_speaks_no_tls() ? O::NotTls : O::TlsFailed;
        f.detail = transport.failure();
        f.waited_ms = setup.step_timeout_ms;
        return f;
    }
    if (unix_socket_answers(setup.panic_path)) {
        f.outcome = O::AgentRunning;
        return f;
    }
    if (setup.token.empty()) {
        f.outcome = O::NoToken;
        return f;
    }
    if (sodium_init() < 0) {
        f.outcome = O::NoAnswer;
        f.detail = "libsodium could not start";
        return f;
    }
    upgrade(transport, setup, f);
    return f;
}

PlatformFinding PlatformFinding::run(const CheckInputs& in, const Report&) {
    PlatformCheckSetup setup;
    setup.url = in.platform.url;
    setup.target = in.doctor.platform;
    setup.token = in.platform.token;
    setup.token_sha256 = in.doctor.token_sha256;
    setup.panic_path = in.doctor.panic_path;
    return check_platform(setup);
}

Verdict PlatformFinding::verdict() const {
    switch (outcome) {
        case Outcome::Accepted:
            return tls ? Verdict::Ok : Verdict::Warn;  // ws:// carries the token in the clear
        case Outcome::Standalone:
        case Outcome::AgentRunning:
            return Verdict::Warn;
        default:
            return Verdict::Fail;
    }
}

nlohmann::json PlatformFinding::facts() const {
    return {{"url", url}, {"host", host},       {"port", port},
            {"tls", tls}, {"address", address}, {"http_status", http_status}};
}

// ---- What the report says

using namespace words;

namespace {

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

}  // namespace

std::string PlatformFinding::name(Lang l) { return T(l, "Platform", "Платформа"); }
std::string PlatformFinding::found(Lang l) const { return platform_found(*this, l); }
std::string PlatformFinding::fix(Lang l) const { return platform_fix(*this, l); }

}  // namespace qv::doctor
