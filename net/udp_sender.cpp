#include "net/udp_sender.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <random>

#include <sodium.h>

#include "core/log.h"
#include "core/unique_fd.h"
#include "net/probe.h"

namespace qv {
namespace {

constexpr int kSendBufferBytes = 4 * 1024 * 1024;
constexpr int kTosExpeditedForwarding = 0xB8;
constexpr int kProbePollMs = 200;
// Transmit stamps queue on the socket's error queue, which makes poll report POLLERR until the
// sending thread reads them: the probe listener then looks again this much later.
constexpr int kProbeErrorQueueWaitMs = 5;
constexpr int kMaxStampsPerRead = 64;

int64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_resuming(int64_t us) {
    timespec req{time_t(us / 1'000'000), long(us % 1'000'000) * 1000};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Minimal-standard generator per sending thread (48271 mod 2^31-1), seeded once.
std::minstd_rand& drop_generator() {
    thread_local std::minstd_rand gen([] {
        uint32_t seed = std::random_device{}() % 2147483647u;
        return seed == 0 ? 1u : seed;
    }());
    return gen;
}

std::string ip_text(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

}  // namespace

int parse_debug_drop_pct(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return 0;
    return (v >= 1 && v <= 99) ? int(v) : 0;
}

int debug_drop_pct() {
    static const int pct = parse_debug_drop_pct(std::getenv("QV_DEBUG_DROP_PCT"));
    return pct;
}

UdpSender::UdpSender() : UdpSender(Options{}) {}

UdpSender::UdpSender(Options options) : options_(std::move(options)) {
    drop_pct_ = options_.drop_pct < 0 ? debug_drop_pct() : (options_.drop_pct <= 99 ? options_.drop_pct : 0);
    if (!options_.sleep) options_.sleep = sleep_resuming;
}

UdpSender::~UdpSender() { close(); }

bool UdpSender::open(const std::string& dest_ip, uint16_t dest_port, uint16_t source_port) {
    close();
    bind_error_ = 0;
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        QV_LOG_ERROR("UdpSender: socket() failed: %s", std::strerror(errno));
        return false;
    }
    // No SO_REUSEADDR: with it another local user could bind 127.0.0.1 on the source port and
    // take the launcher's probes. A UDP port is free again as soon as it is closed.
    if (source_port != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(source_port);
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            bind_error_ = errno;
            QV_LOG_ERROR("UdpSender: bind :%u failed: %s", unsigned(source_port), std::strerror(bind_error_));
            return false;
        }
    }
    int sndbuf = kSendBufferBytes;
    setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    int granted = 0;
    socklen_t glen = sizeof granted;
    getsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &granted, &glen);
    QV_LOG_INFO("UdpSender: SO_SNDBUF requested=4MB effective=%d KB", granted / 1024);
    int tos = kTosExpeditedForwarding;
    setsockopt(sock.get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);

    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(dest_port);
    if (inet_pton(AF_INET, dest_ip.c_str(), &dest.sin_addr) != 1) {
        QV_LOG_ERROR("UdpSender: bad dest ip '%s'", dest_ip.c_str());
        return false;
    }
    tcp_dest_ = dest;
    {
        std::lock_guard<std::mutex> lock(endpoint_mutex_);
        dest_ = dest;
    }
    source_port_ = source_port;
    probe_received_ = false;
    fd_ = sock.release();
    QV_LOG_INFO("UdpSender: -> %s:%u (src :%u, will update on probe)", dest_ip.c_str(), unsigned(dest_port),
                unsigned(source_port));
    return true;
}

void UdpSender::set_probe_token(const uint8_t* bytes, size_t length) {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    if (bytes != nullptr && length >= kProbeTokenSize) {
        std::memcpy(probe_token_, bytes, kProbeTokenSize);
        token_valid_ = true;
        return;
    }
    QV_LOG_WARN("UdpSender: probe token too short (%zuB) — magic-only validation", bytes ? length : size_t(0));
    token_valid_ = false;
}

void UdpSender::start_probe_listener() {
    if (fd_.load() < 0) return;
    if (running_.exchange(true)) return;
    if (listener_.joinable()) listener_.join();  // an earlier listener that already ended
    QV_LOG_INFO("UdpSender: waiting for hole-punch probe on port %u...", unsigned(source_port_));
    listener_ = std::thread(&UdpSender::probe_loop, this);
}

void UdpSender::probe_loop() {
    uint8_t token[kProbeTokenSize];
    bool have_token = false;
    const int fd = fd_.load();
    uint8_t buf[kProbeReadLimit];
    while (running_.load() && !probe_received_.load() && fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, kProbePollMs);
        if (rc == 0) continue;
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!(p.revents & POLLIN)) {
            if (p.revents & POLLERR) std::this_thread::sleep_for(std::chrono::milliseconds(kProbeErrorQueueWaitMs));
            continue;
        }
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 1) continue;
        if (probe_received_.load()) break;
        {
            std::lock_guard<std::mutex> lock(probe_mutex_);  // the token may be set after the listener starts
            have_token = token_valid_;
            std::memcpy(token, probe_token_, sizeof token);
        }
        const ProbeKind kind = classify_probe(std::span<const uint8_t>(buf, size_t(n)), from.sin_addr.s_addr,
                                              tcp_dest_.sin_addr.s_addr, have_token ? token : nullptr);
        const std::string ip = ip_text(from);
        if (kind == ProbeKind::Invalid) {
            QV_LOG_DEBUG("UdpSender: ignoring invalid probe (%zdB) from %s:%u", n, ip.c_str(),
                         unsigned(ntohs(from.sin_port)));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(endpoint_mutex_);
            dest_ = from;
        }
        QV_LOG_INFO("UdpSender: %s probe received from %s:%u — endpoint locked",
                    kind == ProbeKind::Legacy ? "legacy (1-byte)" : "hole-punch", ip.c_str(),
                    unsigned(ntohs(from.sin_port)));
        {
            std::lock_guard<std::mutex> lock(probe_mutex_);
            probe_received_ = true;
        }
        probe_cv_.notify_all();
        break;
    }
    sodium_memzero(token, sizeof token);
}

bool UdpSender::wait_for_probe(int timeout_s, const std::function<bool()>& abort) {
    if (fd_.load() < 0) return false;
    if (timeout_s == 0) {
        QV_LOG_INFO("UdpSender: probe wait skipped — using TCP-derived endpoint");
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const bool has_deadline = timeout_s > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(has_deadline ? timeout_s : 0);
    std::unique_lock<std::mutex> lock(probe_mutex_);
    for (;;) {
        if (probe_received_.load()) return true;
        if (abort && abort()) {
            QV_LOG_WARN("UdpSender: probe wait aborted (session ending)");
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (has_deadline && now >= deadline) {
            QV_LOG_WARN("UdpSender: no valid probe within %ds — using TCP-derived endpoint", timeout_s);
            return false;
        }
        if (fd_.load() < 0) return false;
        int64_t slice = 100;
        if (has_deadline)
            slice = std::clamp<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count(), 1, 100);
        probe_cv_.wait_for(lock, std::chrono::milliseconds(slice));
    }
}

void UdpSender::set_pacing_rate(uint32_t bits_per_second) {
    {
        std::lock_guard<std::mutex> lock(pacing_mutex_);
        pacer_.set_rate(bits_per_second / 8, now_us());
        pacing_rate_ = bits_per_second / 8;
    }
    if (bits_per_second != 0) QV_LOG_INFO("UdpSender: pacing at %u kbps", bits_per_second / 1000);
}

void UdpSender::adjust_pacing_rate(uint32_t bits_per_second) {
    std::lock_guard<std::mutex> lock(pacing_mutex_);
    pacer_.change_rate(bits_per_second / 8, now_us());
    pacing_rate_ = bits_per_second / 8;
}

void UdpSender::set_link_rate(uint32_t bits_per_second) {
    std::lock_guard<std::mutex> lock(pacing_mutex_);
    pacer_.set_link_rate(bits_per_second / 8);
}

void UdpSender::begin_frame(size_t bytes, int64_t window_us) {
    if (pacing_rate_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(pacing_mutex_);
    pacer_.begin_frame(bytes, window_us, now_us());
}

bool UdpSender::enable_send_stamps() {
    const int fd = fd_.load();
    if (fd < 0) return false;
    // Software stamps of the datagrams that ask for one, numbered, without the datagram's bytes.
    const int flags = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
        QV_LOG_INFO("UdpSender: no transmit timestamps here (%s) — the local send path is not measured", std::strerror(errno));
        return false;
    }
    stamps_asked_ = 0;
    stamps_enabled_ = true;
    QV_LOG_INFO("UdpSender: transmit timestamps on — the local send path's delay is measured");
    return true;
}

void UdpSender::read_send_stamps(const std::function<void(uint32_t, int64_t)>& fn) {
    const int fd = fd_.load();
    if (fd < 0 || !stamps_enabled_.load()) return;
    for (int i = 0; i < kMaxStampsPerRead; ++i) {
        alignas(cmsghdr) char control[512];
        char data[64];
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
        int64_t left_ns = -1;
        bool have_key = false;
        uint32_t key = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
                scm_timestamping stamps{};
                std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
                left_ns = int64_t(stamps.ts[0].tv_sec) * 1'000'000'000 + stamps.ts[0].tv_nsec;
            } else if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                       (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
                sock_extended_err err{};
                std::memcpy(&err, CMSG_DATA(c), sizeof err);
                if (err.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && err.ee_errno == ENOMSG) {
                    key = err.ee_data;
                    have_key = true;
                }
            }
        }
        if (have_key && left_ns > 0) fn(key, left_ns);
    }
}

bool UdpSender::send_packet(const OutgoingPacket& packet) {
    const size_t length = kPacketHeaderSize + packet.payload.size();
    if (length > kMaxDatagramSize) return false;
    uint8_t datagram[kMaxDatagramSize];
    write_header(packet.header, datagram);
    if (!packet.payload.empty()) std::memcpy(datagram + kPacketHeaderSize, packet.payload.data(), packet.payload.size());
    return send_raw(datagram, length);
}

void UdpSender::pace(size_t length) {
    TokenBucketPacer::Decision d;
    {
        std::lock_guard<std::mutex> lock(pacing_mutex_);
        d = pacer_.admit(length, now_us());
    }
    if (d.sleep_us > 0) {
        options_.sleep(d.sleep_us);
        pacing_sleeps_.fetch_add(1, std::memory_order_relaxed);
    }
    if (d.overrun) pacing_overruns_.fetch_add(1, std::memory_order_relaxed);
}

bool UdpSender::drop_for_debug() const {
    if (drop_pct_ <= 0) return false;
    return uint32_t(drop_pct_) > drop_generator()() % 100;
}

bool UdpSender::send_raw(const uint8_t* data, size_t length) { return send_datagram(data, length, nullptr); }

bool UdpSender::send_raw_stamped(const uint8_t* data, size_t length, SendStamp& stamp) {
    stamp = {};
    return send_datagram(data, length, stamps_enabled_.load() ? &stamp : nullptr);
}

bool UdpSender::send_datagram(const uint8_t* data, size_t length, SendStamp* stamp) {
    const int fd = fd_.load();
    if (fd < 0) return false;
    if (pacing_rate_.load(std::memory_order_relaxed) != 0) pace(length);
    if (drop_for_debug()) return true;
    sockaddr_in dest;
    {
        std::lock_guard<std::mutex> lock(endpoint_mutex_);
        dest = dest_;
    }
    iovec iov{const_cast<uint8_t*>(data), length};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))] = {};
    if (stamp) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SO_TIMESTAMPING;
        c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
        const uint32_t record = SOF_TIMESTAMPING_TX_SOFTWARE;
        std::memcpy(CMSG_DATA(c), &record, sizeof record);
        stamp->sent_ns = realtime_ns();
    }
    ssize_t n = ::sendmsg(fd, &msg, 0);
    if (n < 0) {
        send_errors_.fetch_add(1, std::memory_order_relaxed);
        QV_LOG_DEBUG("UdpSender: send error: %s", std::strerror(errno));
        return false;
    }
    bytes_sent_.fetch_add(uint64_t(n), std::memory_order_relaxed);
    packets_sent_.fetch_add(1, std::memory_order_relaxed);
    if (stamp) {
        // The socket numbers only the datagrams that asked for a stamp.
        stamp->asked = true;
        stamp->key = stamps_asked_++;
    }
    return true;
}

void UdpSender::close() {
    running_ = false;
    {
        std::lock_guard<std::mutex> lock(probe_mutex_);
        probe_cv_.notify_all();
    }
    if (listener_.joinable()) listener_.join();
    {
        std::lock_guard<std::mutex> lock(probe_mutex_);
        sodium_memzero(probe_token_, sizeof probe_token_);  // key bytes
        token_valid_ = false;
    }
    const int fd = fd_.exchange(-1);
    if (fd < 0) return;
    ::close(fd);
    QV_LOG_INFO("UdpSender: closed (pkts=%llu bytes=%llu errs=%llu)", (unsigned long long)packets_sent_.load(),
                (unsigned long long)bytes_sent_.load(), (unsigned long long)send_errors_.load());
}

std::string UdpSender::destination_ip() const {
    std::lock_guard<std::mutex> lock(endpoint_mutex_);
    return ip_text(dest_);
}

uint16_t UdpSender::destination_port() const {
    std::lock_guard<std::mutex> lock(endpoint_mutex_);
    return ntohs(dest_.sin_port);
}

}  // namespace qv
