#include "tools/launcher/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "net/encryption.h"
#include "net/frame_reassembler.h"
#include "net/packet_header.h"
#include "tools/launcher/audio_receiver.h"
#include "tools/launcher/control_messages.h"
#include "tools/launcher/input_datagram.h"
#include "tools/launcher/video_decoder.h"

namespace qv::launcher {

namespace {

constexpr int64_t kUs = 1'000'000;
constexpr size_t kMaxControlLine = 16384;
constexpr int64_t kEndSessionWaitUs = 3 * kUs;
constexpr int64_t kProbeBackoffAfterUs = 5 * kUs;
constexpr int64_t kKeyUpDelayUs = 50'000;
constexpr uint8_t kProbeMagic[4] = {'Q', 'V', 'P', '1'};

int64_t seconds_to_us(double s) { return int64_t(s * double(kUs)); }

bool make_addr(const std::string& ip, uint16_t port, sockaddr_in& out) {
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int poll_ms_until(int64_t deadline_us, int64_t cap_ms) {
    int64_t left = (deadline_us - monotonic_us()) / 1000;
    return int(std::clamp<int64_t>(left, 0, cap_ms));
}

// Connects to ip:port, retrying refused connections until the deadline (the agent may not be
// listening yet, or is between two accepts).
UniqueFd connect_tcp(const sockaddr_in& addr, int64_t deadline_us, std::string& error) {
    while (true) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd || !set_nonblocking(fd.get())) {
            error = std::string("socket: ") + std::strerror(errno);
            return {};
        }
        int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        int err = rc == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            pollfd p{fd.get(), POLLOUT, 0};
            int n = ::poll(&p, 1, poll_ms_until(deadline_us, 500));
            if (n > 0) {
                socklen_t len = sizeof(err);
                if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            } else {
                err = ETIMEDOUT;
            }
        }
        if (err == 0) {
            int one = 1;
            setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return fd;
        }
        error = std::string("connect: ") + std::strerror(err);
        if (monotonic_us() >= deadline_us) return {};
        if (err == ECONNREFUSED || err == ECONNRESET || err == ECONNABORTED)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (monotonic_us() >= deadline_us) return {};
    }
}

// Writes the whole text with its LF, waiting at most two seconds for room.
bool send_all(int fd, const std::string& line) {
    std::string data = line + "\n";
    size_t off = 0;
    const int64_t deadline = monotonic_us() + 2 * kUs;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (monotonic_us() >= deadline || ::poll(&p, 1, poll_ms_until(deadline, 100)) < 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

UniqueFd open_udp(const std::string& ip, uint16_t port, std::string& error) {
    sockaddr_in addr{};
    if (!make_addr(ip, port, addr)) {
        error = "bad bind address '" + ip + "'";
        return {};
    }
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    int buf = 8 * 1024 * 1024;  // a key frame arrives as one burst
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        error = "bind " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

struct ScheduledAction {
    int64_t at_us = 0;  // since the first handshake
    std::function<void()> fire;
};

}  // namespace

struct Launcher::State {
    LauncherOptions opt;
    LauncherSummary sum;

    sockaddr_in control_addr{};
    sockaddr_in input_addr{};
    sockaddr_in agent_video_addr{};
    sockaddr_in agent_audio_addr{};

    UniqueFd tcp;
    std::string tcp_buffer;
    UniqueFd video_fd;
    UniqueFd audio_fd;
    UniqueFd input_fd;

    SessionReadyInfo keys;
    uint8_t video_probe[12] = {};
    uint8_t audio_probe[12] = {};
    bool probe_tokens_set = false;

    FrameReassembler reassembler;
    VideoDecoder decoder;
    AudioReceiver audio;
    FILE* dump = nullptr;
    FILE* frame_log = nullptr;

    int64_t overall_deadline_us = 0;
    const std::atomic<bool>* stop_flag = nullptr;
    int64_t t0_us = 0;         // first handshake complete
    int64_t connected_us = 0;  // latest handshake complete
    int64_t next_probe_us = 0;
    bool video_arrived = false;
    bool audio_arrived = false;
    bool awaiting_first_after_reconnect = false;
    int64_t reconnect_at_us = -1;  // pending reconnect (absolute)
    int64_t first_frame_us = 0;
    int64_t first_video_us = 0;  // first authentic video datagram: stream time starts here
    int64_t last_frame_us = 0;

    InputSealer sealer;
    uint64_t ping_ts_sent = 0;
    int64_t next_ping_us = 0;
    int64_t next_stats_us = 0;
    int64_t next_tcp_stats_us = 0;
    bool have_frame_id = false;
    uint32_t last_frame_id = 0;
    int64_t prev_arrival_us = 0;
    uint64_t prev_capture_us = 0;
    uint64_t stats_prev_received = 0;
    uint64_t stats_prev_lost = 0;  // lost + repaired at the last report
    uint64_t stats_prev_incomplete = 0;
    uint64_t stats_prev_decoded = 0;
    uint64_t tcp_stats_prev_received = 0;
    uint64_t tcp_stats_prev_lost = 0;

    std::vector<ScheduledAction> actions;  // sorted by time
    size_t next_action = 0;
    bool stop = false;

    std::vector<uint8_t> rx_buffer = std::vector<uint8_t>(2048);

    ~State() {
        if (dump) std::fclose(dump);
        if (frame_log) std::fclose(frame_log);
    }

    bool handshake(bool reconnect);
    void close_control();
    bool send_control(const std::string& line, const char* what);
    void send_input(const InputPacket& packet, bool feedback);
    void send_probes(int64_t now);
    void send_receiver_stats(int64_t now);
    void send_tcp_stats(int64_t now);
    void read_control(int64_t now);
    void drain_video(int64_t now);
    void drain_audio();
    void take_frames(int64_t now);
    void schedule_actions();
    void fire_due_actions(int64_t now);
    void finish_reconnect();
    void end_stream(int64_t now);
    void fill_counters();
};

bool Launcher::State::handshake(bool reconnect) {
    const int64_t deadline =
        std::min(overall_deadline_us,
                 monotonic_us() + seconds_to_us(reconnect ? opt.connect_timeout_s + opt.handshake_timeout_s
                                                          : opt.connect_timeout_s));
    while (true) {
        std::string error;
        tcp = connect_tcp(control_addr, deadline, error);
        if (!tcp) {
            sum.auth_result = "connect_failed";
            sum.auth_error = error;
            QV_LOG_ERROR("Launcher: cannot connect to %s:%u: %s", opt.host.c_str(),
                         opt.resolved_control_port(), error.c_str());
            return false;
        }
        AuthParams req{opt.token, opt.codec,   opt.width, opt.height,
                       opt.fps,   opt.bitrate, opt.caps,  opt.resolved_udp_ip()};
        if (!send_all(tcp.get(), build_auth_line(req))) {
            sum.auth_result = "rejected";
            sum.auth_error = "auth line could not be sent";
            tcp.reset();
            if (reconnect && monotonic_us() < deadline) continue;
            return false;
        }
        ++sum.control_messages_sent;

        // The agent answers one line, or closes without a word when it refuses.
        const int64_t reply_deadline =
            std::min(overall_deadline_us, monotonic_us() + seconds_to_us(opt.handshake_timeout_s));
        tcp_buffer.clear();
        std::string line;
        bool got_line = false;
        bool closed = false;
        while (!got_line && !closed) {
            if (monotonic_us() >= reply_deadline) break;
            pollfd p{tcp.get(), POLLIN, 0};
            int n = ::poll(&p, 1, poll_ms_until(reply_deadline, 100));
            if (n < 0 && errno != EINTR) {
                closed = true;
                break;
            }
            if (n <= 0) continue;
            char buf[2048];
            ssize_t r = ::recv(tcp.get(), buf, sizeof(buf), 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) {
                closed = true;
                break;
            }
            tcp_buffer.append(buf, size_t(r));
            auto lines = take_lines(tcp_buffer);
            if (!lines.empty()) {
                line = lines.front();
                got_line = true;
            } else if (tcp_buffer.size() > kMaxControlLine) {
                break;
            }
        }
        if (!got_line) {
            tcp.reset();
            // A reconnect may land in the listen queue of the agent's previous accept, which the
            // agent then closes: try again while the reconnect window lasts.
            if (closed && reconnect && monotonic_us() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            sum.auth_result = closed ? "rejected" : "timeout";
            sum.auth_error = closed ? "connection closed without session_ready" : "no session_ready in time";
            QV_LOG_ERROR("Launcher: handshake failed: %s", sum.auth_error.c_str());
            return false;
        }
        std::string error_text;
        if (!parse_session_ready(line, keys, error_text)) {
            tcp.reset();
            sum.auth_result = "bad_reply";
            sum.auth_error = error_text;
            QV_LOG_ERROR("Launcher: handshake failed: %s", error_text.c_str());
            return false;
        }
        break;
    }
    sum.auth_result = "ok";
    sum.auth_error.clear();
    sum.granted_caps = keys.caps;
    sum.video_key_fingerprint = key_fingerprint(keys.video_key);
    sum.audio_key_fingerprint = key_fingerprint(keys.audio_key);
    sum.input_key_fingerprint = key_fingerprint(keys.input_key);
    connected_us = monotonic_us();
    reassembler.set_key(keys.video_key.data(), keys.video_key.size());
    audio.set_key(keys.audio_key);
    sealer.set_key(keys.input_key.data(), keys.input_key.size());
    if (!probe_tokens_set) {
        // The agent's senders keep the probe tokens of the first handshake for the whole session.
        std::memcpy(video_probe, kProbeMagic, 4);
        std::memcpy(video_probe + 4, keys.video_key.data(), 8);
        std::memcpy(audio_probe, kProbeMagic, 4);
        std::memcpy(audio_probe + 4, keys.audio_key.data(), 8);
        probe_tokens_set = true;
    }
    QV_LOG_INFO("Launcher: session_ready (caps=0x%x)%s", keys.caps, reconnect ? " after reconnect" : "");
    return true;
}

void Launcher::State::close_control() {
    if (!tcp) return;
    ::shutdown(tcp.get(), SHUT_RDWR);
    tcp.reset();
    tcp_buffer.clear();
}

bool Launcher::State::send_control(const std::string& line, const char* what) {
    if (!tcp) {
        QV_LOG_WARN("Launcher: %s skipped — control connection is down", what);
        return false;
    }
    if (!send_all(tcp.get(), line)) {
        QV_LOG_WARN("Launcher: %s could not be sent", what);
        return false;
    }
    ++sum.control_messages_sent;
    return true;
}

void Launcher::State::send_input(const InputPacket& packet, bool feedback) {
    uint8_t dgram[kInputDatagramSize];
    if (!input_fd || !sealer.seal(packet, dgram)) return;
    if (::sendto(input_fd.get(), dgram, sizeof(dgram), 0, reinterpret_cast<const sockaddr*>(&input_addr),
                 sizeof(input_addr)) == ssize_t(sizeof(dgram))) {
        ++(feedback ? sum.feedback_packets_sent : sum.input_packets_sent);
    }
}

void Launcher::State::send_probes(int64_t now) {
    if (now < next_probe_us || !probe_tokens_set) return;
    bool any = false;
    if (!video_arrived && video_fd) {
        if (::sendto(video_fd.get(), video_probe, sizeof(video_probe), 0,
                     reinterpret_cast<const sockaddr*>(&agent_video_addr), sizeof(agent_video_addr)) > 0)
            ++sum.probes_sent;
        any = true;
    }
    if (!audio_arrived && audio_fd) {
        if (::sendto(audio_fd.get(), audio_probe, sizeof(audio_probe), 0,
                     reinterpret_cast<const sockaddr*>(&agent_audio_addr), sizeof(agent_audio_addr)) > 0)
            ++sum.probes_sent;
        any = true;
    }
    if (!any) return;
    // Quick repeats while the agent waits for the first probe, then a slow keep-trying pace.
    int64_t interval = seconds_to_us(opt.probe_interval_s);
    if (now - connected_us > kProbeBackoffAfterUs) interval = std::max<int64_t>(interval, kUs);
    next_probe_us = now + interval;
}

void Launcher::State::send_receiver_stats(int64_t now) {
    if (opt.stats_interval_s <= 0 || now < next_stats_us || !tcp) return;
    const auto& st = reassembler.stats();
    // Wire loss: a rebuilt packet was missing too, so it counts with the packets never recovered.
    uint64_t received = st.datagrams_received - st.bad_dropped;
    uint64_t missing = st.packets_lost + st.packets_repaired;
    double loss = loss_percent(received - stats_prev_received, missing - stats_prev_lost);
    double interval_s = opt.stats_interval_s;
    double fps = double(decoder.frames_decoded() - stats_prev_decoded) / interval_s;
    // A frame given up since the last report leaves the decoder without references.
    bool keyframe_wanted = st.frames_dropped_incomplete > stats_prev_incomplete;
    send_input(make_receiver_stats(loss, sum.rtt_ms, fps, keyframe_wanted), true);
    stats_prev_received = received;
    stats_prev_lost = missing;
    stats_prev_incomplete = st.frames_dropped_incomplete;
    stats_prev_decoded = decoder.frames_decoded();
    next_stats_us = now + seconds_to_us(interval_s);
}

void Launcher::State::send_tcp_stats(int64_t now) {
    if (opt.tcp_stats_interval_s <= 0 || now < next_tcp_stats_us || !tcp) return;
    const auto& st = reassembler.stats();
    // Loss since the last "stats" message, as the datagram reports it: the agent's adaptive
    // bitrate counts both as receiver reports.
    const uint64_t received = st.datagrams_received - st.bad_dropped;
    const uint64_t missing = st.packets_lost + st.packets_repaired;
    double loss = loss_percent(received - tcp_stats_prev_received, missing - tcp_stats_prev_lost);
    double elapsed_s = double(now - t0_us) / double(kUs);
    double fps = elapsed_s > 0 ? double(decoder.frames_decoded()) / elapsed_s : 0;
    tcp_stats_prev_received = received;
    tcp_stats_prev_lost = missing;
    send_control(build_stats_line(sum.rtt_ms, loss, fps, sum.jitter_ms), "stats");
    next_tcp_stats_us = now + seconds_to_us(opt.tcp_stats_interval_s);
}

void Launcher::State::read_control(int64_t now) {
    char buf[2048];
    while (tcp) {
        ssize_t r = ::recv(tcp.get(), buf, sizeof(buf), MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            QV_LOG_INFO("Launcher: the agent closed the control connection");
            sum.agent_closed = true;
            close_control();
            return;
        }
        tcp_buffer.append(buf, size_t(r));
        for (const auto& line : take_lines(tcp_buffer)) {
            uint64_t ts = 0;
            if (parse_pong(line, ts)) {
                ++sum.pongs;
                if (ts != 0 && ts == ping_ts_sent) sum.rtt_ms = double(uint64_t(now) - ts) / 1000.0;
            } else if (!line.empty()) {
                QV_LOG_DEBUG("Launcher: unexpected control line (%zu bytes)", line.size());
            }
        }
        if (tcp_buffer.size() > kMaxControlLine) tcp_buffer.clear();
    }
}

void Launcher::State::drain_video(int64_t now) {
    // Bounded per turn, so a flood cannot starve the control channel and the timers.
    for (int budget = 1024; video_fd && budget > 0; --budget) {
        ssize_t n = ::recv(video_fd.get(), rx_buffer.data(), rx_buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        sum.wire_bytes += uint64_t(n);
        PushResult r = reassembler.push(rx_buffer.data(), size_t(n), now);
        if (r != PushResult::Bad) {
            video_arrived = true;
            if (first_video_us == 0) first_video_us = now;
        }
        // The time of this datagram, not of the turn: a turn may read many.
        if (r == PushResult::Completed) take_frames(monotonic_us());
    }
}

void Launcher::State::take_frames(int64_t now) {
    ReassembledFrame f;
    while (reassembler.pop(f)) {
        ++sum.frames_received;
        if (f.keyframe) ++sum.key_frames;
        sum.bytes += f.data.size();
        if (first_frame_us == 0) first_frame_us = now;
        last_frame_us = now;
        if (f.timestamp_known && f.timestamp_us != 0 && uint64_t(now) >= f.timestamp_us) {
            sum.latency_ms.push_back(double(uint64_t(now) - f.timestamp_us) / 1000.0);
            // Interarrival jitter (smoothed by 1/16) of frames against their capture times.
            if (prev_arrival_us != 0) {
                double d = double(now - prev_arrival_us) - (double(f.timestamp_us) - double(prev_capture_us));
                sum.jitter_ms += (std::abs(d) / 1000.0 - sum.jitter_ms) / 16.0;
            }
            prev_arrival_us = now;
            prev_capture_us = f.timestamp_us;
        }
        have_frame_id = true;
        last_frame_id = f.frame_id;
        if (awaiting_first_after_reconnect) {
            awaiting_first_after_reconnect = false;
            if (f.keyframe) ++sum.keyframes_after_reconnect;
        }
        if (dump && std::fwrite(f.data.data(), 1, f.data.size(), dump) != f.data.size()) {
            QV_LOG_ERROR("Launcher: writing %s failed", opt.dump_path.c_str());
            std::fclose(dump);
            dump = nullptr;
            sum.dump_written.clear();
        }
        VideoDecoder::Result d;
        if (opt.decode) {
            d = decoder.decode(f.data.data(), f.data.size());
            sum.decoded_key_frames += uint64_t(d.key_frames);
            if (d.error) ++sum.decode_errors;
        }
        // The arrival time is the datagram's, taken before decoding.
        if (frame_log)
            std::fprintf(frame_log, "%u %lld %llu %d %zu %d\n", f.frame_id, (long long)now,
                         (unsigned long long)(f.timestamp_known ? f.timestamp_us : 0), f.keyframe ? 1 : 0,
                         f.data.size(), d.frames);
    }
}

void Launcher::State::drain_audio() {
    // The socket's own receive time, so the spacing measured is the agent's, not this loop's.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (int budget = 1024; audio_fd && budget > 0; --budget) {
        iovec iov{rx_buffer.data(), rx_buffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = ::recvmsg(audio_fd.get(), &msg, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        int64_t arrival_us = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                arrival_us = int64_t(ts.tv_sec) * kUs + ts.tv_nsec / 1000;
            }
        }
        if (arrival_us == 0) {
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            arrival_us = int64_t(ts.tv_sec) * kUs + ts.tv_nsec / 1000;
        }
        const auto& st = audio.stats();
        const uint64_t opened = st.packets + st.parity;
        audio.push(rx_buffer.data(), size_t(n), arrival_us);
        if (st.packets + st.parity > opened) audio_arrived = true;
    }
}

void Launcher::State::schedule_actions() {
    for (double s : opt.request_idr_at_s)
        actions.push_back(
            {seconds_to_us(s), [this] { send_control(build_request_idr_line(), "request_idr"); }});
    for (const auto& b : opt.set_bitrate) {
        int64_t kbps = b.value;
        actions.push_back({seconds_to_us(b.at_s),
                           [this, kbps] { send_control(build_set_bitrate_line(kbps), "set_settings"); }});
    }
    for (double s : opt.request_keyframe_udp_at_s)
        actions.push_back({seconds_to_us(s), [this] { send_input(make_keyframe_request(), true); }});
    for (double s : opt.request_invalidation_at_s)
        actions.push_back({seconds_to_us(s), [this] {
                               // The agent refuses L = 0; before any frame, claim frame 1 as delivered.
                               uint32_t last = have_frame_id && last_frame_id != 0 ? last_frame_id : 1;
                               if (last == UINT32_MAX) last = UINT32_MAX - 1;
                               send_input(make_invalidation_request(last, last + 1, 0), true);
                           }});
    for (const auto& k : opt.send_keys) {
        actions.push_back({seconds_to_us(k.at_s), [this, k] {
                               send_input(make_key_packet(true, k.vk, k.scan, k.extended), false);
                           }});
        actions.push_back({seconds_to_us(k.at_s) + kKeyUpDelayUs, [this, k] {
                               send_input(make_key_packet(false, k.vk, k.scan, k.extended), false);
                           }});
    }
    for (double s : opt.reconnect_after_s)
        actions.push_back({seconds_to_us(s), [this] {
                               if (!tcp) return;
                               QV_LOG_INFO("Launcher: dropping the control connection to reconnect");
                               close_control();
                               reconnect_at_us = monotonic_us() + seconds_to_us(opt.reconnect_delay_s);
                           }});
    if (opt.drop_after_s >= 0)
        actions.push_back({seconds_to_us(opt.drop_after_s), [this] {
                               QV_LOG_INFO("Launcher: dropping the control connection and stopping");
                               close_control();
                               sum.end_how = "drop_after";
                               stop = true;
                           }});
    std::stable_sort(actions.begin(), actions.end(),
                     [](const ScheduledAction& a, const ScheduledAction& b) { return a.at_us < b.at_us; });
}

void Launcher::State::fire_due_actions(int64_t now) {
    while (!stop && next_action < actions.size() && now - t0_us >= actions[next_action].at_us)
        actions[next_action++].fire();
}

void Launcher::State::finish_reconnect() {
    reconnect_at_us = -1;
    if (!handshake(true)) {
        ++sum.reconnects_failed;
        sum.end_how = "reconnect_failed";
        stop = true;
        return;
    }
    ++sum.reconnects;
    awaiting_first_after_reconnect = true;
    video_arrived = audio_arrived = false;
    next_probe_us = 0;
}

void Launcher::State::end_stream(int64_t now) {
    if (opt.end_session && tcp) {
        sum.end_session_sent = send_control(build_end_session_line(), "end_session");
        // Give the agent the chance to end the session and close the connection itself.
        const int64_t deadline = std::min(now + kEndSessionWaitUs, overall_deadline_us + kEndSessionWaitUs);
        while (tcp && monotonic_us() < deadline) {
            pollfd fds[2] = {{tcp.get(), POLLIN, 0}, {video_fd.get(), POLLIN, 0}};
            if (::poll(fds, 2, poll_ms_until(deadline, 50)) < 0 && errno != EINTR) break;
            int64_t t = monotonic_us();
            drain_video(t);
            read_control(t);
        }
    }
    close_control();
}

void Launcher::State::fill_counters() {
    reassembler.flush();
    audio.flush();
    sum.audio = audio.stats();
    const auto& st = reassembler.stats();
    sum.packets_received = st.datagrams_received - st.bad_dropped;
    sum.packets_rejected = st.bad_dropped;
    sum.packets_repaired = st.packets_repaired;
    sum.packets_lost = st.packets_lost;
    sum.frames_incomplete = st.frames_dropped_incomplete;
    sum.frames_decoded = decoder.frames_decoded();
    sum.first_frame_key = decoder.first_frame_key();
    sum.width = decoder.width();
    sum.height = decoder.height();
    sum.bitrate_kbps = bitrate_kbps(sum.bytes, last_frame_us - first_frame_us);
    sum.stream_s = t0_us ? double(monotonic_us() - t0_us) / double(kUs) : 0;
}

Launcher::Launcher(LauncherOptions options) : state_(std::make_unique<State>()) {
    state_->opt = std::move(options);
}
Launcher::~Launcher() = default;
void Launcher::set_stop_flag(const std::atomic<bool>* flag) { state_->stop_flag = flag; }
const LauncherSummary& Launcher::summary() const { return state_->sum; }

int Launcher::run() {
    State& s = *state_;
    const LauncherOptions& o = s.opt;
    const int64_t overall_deadline = monotonic_us() + seconds_to_us(o.resolved_timeout_s());
    s.overall_deadline_us = overall_deadline;

    auto fail = [&s](int code) {
        s.sum.end_how = "setup_failed";
        return code;
    };
    if (sodium_init() < 0) {
        QV_LOG_ERROR("Launcher: libsodium init failed");
        return fail(kExitSetupFailed);
    }
    if (!make_addr(o.host, o.resolved_control_port(), s.control_addr) ||
        !make_addr(o.host, o.resolved_input_port(), s.input_addr) ||
        !make_addr(o.host, o.resolved_agent_video_port(), s.agent_video_addr) ||
        !make_addr(o.host, o.resolved_agent_audio_port(), s.agent_audio_addr)) {
        QV_LOG_ERROR("Launcher: --host '%s' is not a dotted IPv4 address", o.host.c_str());
        return fail(kExitUsage);
    }
    // Media sockets first, so nothing the agent sends right after the handshake is lost.
    std::string error;
    s.video_fd = open_udp(o.bind_ip, o.resolved_video_port(), error);
    if (!s.video_fd) {
        QV_LOG_ERROR("Launcher: video socket: %s", error.c_str());
        return fail(kExitSetupFailed);
    }
    if (o.resolved_audio_port() != 0) {
        s.audio_fd = open_udp(o.bind_ip, o.resolved_audio_port(), error);
        if (!s.audio_fd) {
            QV_LOG_ERROR("Launcher: audio socket: %s", error.c_str());
            return fail(kExitSetupFailed);
        }
        int on = 1;
        setsockopt(s.audio_fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        if (!s.audio.open()) {
            QV_LOG_ERROR("Launcher: Opus decoder setup failed");
            return fail(kExitSetupFailed);
        }
    }
    s.input_fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.input_fd || !s.decoder.open(o.codec)) {
        QV_LOG_ERROR("Launcher: input socket or decoder setup failed");
        return fail(kExitSetupFailed);
    }
    s.decoder.keep_frame(o.png_frame);
    if (!o.dump_path.empty()) {
        s.dump = std::fopen(o.dump_path.c_str(), "wb");
        if (!s.dump) {
            QV_LOG_ERROR("Launcher: cannot open %s: %s", o.dump_path.c_str(), std::strerror(errno));
            return fail(kExitSetupFailed);
        }
        s.sum.dump_written = o.dump_path;
    }
    if (!o.frame_log_path.empty()) {
        s.frame_log = std::fopen(o.frame_log_path.c_str(), "w");
        if (!s.frame_log) {
            QV_LOG_ERROR("Launcher: cannot open %s: %s", o.frame_log_path.c_str(), std::strerror(errno));
            return fail(kExitSetupFailed);
        }
    }

    if (!s.handshake(false)) {
        s.sum.end_how = "auth_failed";
        return s.sum.auth_result == "connect_failed" ? kExitConnectFailed : kExitAuthFailed;
    }
    s.t0_us = s.connected_us;
    // Stream time runs from the first video datagram, so a slow agent set-up (encoder start,
    // probe wait) does not eat into it; without any video the run ends after the media wait.
    const int64_t media_deadline = s.t0_us + seconds_to_us(o.media_timeout_s);
    s.next_stats_us = s.t0_us + seconds_to_us(o.stats_interval_s);
    s.next_tcp_stats_us = s.t0_us + seconds_to_us(o.tcp_stats_interval_s);
    s.next_ping_us = s.t0_us;
    s.schedule_actions();

    while (!s.stop) {
        int64_t now = monotonic_us();
        if (s.first_video_us != 0 && now >= s.first_video_us + seconds_to_us(o.duration_s)) {
            s.sum.end_how = "duration";
            break;
        }
        if (s.first_video_us == 0 && now >= media_deadline) {
            QV_LOG_WARN("Launcher: no video within %.1fs", o.media_timeout_s);
            s.sum.end_how = "no_media";
            break;
        }
        if (now >= overall_deadline) {
            s.sum.end_how = "timeout";
            break;
        }
        if (s.stop_flag && s.stop_flag->load()) {
            s.sum.end_how = "signal";
            break;
        }
        if (s.reconnect_at_us >= 0 && now >= s.reconnect_at_us) {
            s.finish_reconnect();
            continue;
        }
        s.send_probes(now);
        s.fire_due_actions(now);
        if (s.stop) break;
        if (o.ping && s.tcp && now >= s.next_ping_us) {
            s.ping_ts_sent = uint64_t(now);
            if (s.send_control(build_ping_line(s.ping_ts_sent), "ping")) ++s.sum.pings_sent;
            s.next_ping_us = now + seconds_to_us(o.ping_interval_s);
        }
        s.send_receiver_stats(now);
        s.send_tcp_stats(now);

        pollfd fds[3];
        nfds_t nfds = 0;
        fds[nfds++] = {s.video_fd.get(), POLLIN, 0};
        if (s.audio_fd) fds[nfds++] = {s.audio_fd.get(), POLLIN, 0};
        if (s.tcp) fds[nfds++] = {s.tcp.get(), POLLIN, 0};
        if (::poll(fds, nfds, 10) < 0 && errno != EINTR) {
            QV_LOG_ERROR("Launcher: poll failed: %s", std::strerror(errno));
            s.sum.end_how = "poll_error";
            break;
        }
        now = monotonic_us();
        s.drain_video(now);
        s.drain_audio();
        if (s.tcp) {
            s.read_control(now);
            if (!s.tcp && s.reconnect_at_us < 0) {
                s.sum.end_how = "agent_closed";
                break;
            }
        }
    }
    s.end_stream(monotonic_us());
    s.fill_counters();
    if (s.dump) {
        if (std::fclose(s.dump) != 0) s.sum.dump_written.clear();
        s.dump = nullptr;
    }
    if (!o.png_path.empty() && s.decoder.write_png(o.png_path)) s.sum.png_written = o.png_path;
    if (s.frame_log) {
        std::fclose(s.frame_log);
        s.frame_log = nullptr;
    }
    if (!o.decode) return s.sum.frames_received > 0 ? kExitOk : kExitNoVideo;
    return s.sum.frames_decoded > 0 ? kExitOk : kExitNoVideo;
}

}  // namespace qv::launcher
