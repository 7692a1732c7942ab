#include "tests/launcher/fake_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "core/clock.h"
#include "core/unique_fd.h"
#include "net/encryption.h"
#include "net/packet_header.h"
#include "net/packetizer.h"
#include "tests/launcher/audio_datagrams.h"

// libx265 keeps some per-encoder filter buffers past x265_encoder_close; they are the library's,
// not ours, and would fail every sanitizer run of the HEVC case.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace qv::test {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

UniqueFd bound_socket(int type, uint16_t port) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = loopback(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return {};
    if (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) return {};
    return fd;
}

std::string b64(const uint8_t* data, size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// libx264 through libavcodec, low delay, a key frame every `gop` frames or on demand.
class TestEncoder {
public:
    ~TestEncoder() {
        av_packet_free(&pkt_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    bool open(const std::string& name, int w, int h, int fps, int gop) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
        if (!codec) return false;
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->width = w;
        ctx_->height = h;
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx_->time_base = AVRational{1, fps};
        ctx_->framerate = AVRational{fps, 1};
        ctx_->gop_size = gop;
        ctx_->max_b_frames = 0;
        ctx_->bit_rate = 2'000'000;
        av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
        if (name == "libx264") av_opt_set(ctx_->priv_data, "forced-idr", "1", 0);
        if (name == "libx265")
            av_opt_set(ctx_->priv_data, "x265-params",
                       "log-level=error:repeat-headers=1:frame-threads=1:open-gop=0", 0);
        if (avcodec_open2(ctx_, codec, nullptr) < 0) return false;
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = w;
        frame_->height = h;
        return av_frame_get_buffer(frame_, 0) >= 0;
    }
    // A moving gradient; returns the access unit and whether it is a key frame.
    bool encode(bool force_key, std::vector<uint8_t>& out, bool& key) {
        if (av_frame_make_writable(frame_) < 0) return false;
        for (int y = 0; y < ctx_->height; ++y)
            for (int x = 0; x < ctx_->width; ++x)
                frame_->data[0][y * frame_->linesize[0] + x] = uint8_t(x + y + n_ * 3);
        for (int p = 1; p <= 2; ++p)
            for (int y = 0; y < ctx_->height / 2; ++y)
                std::memset(frame_->data[p] + y * frame_->linesize[p], 128 + p * 20, size_t(ctx_->width / 2));
        frame_->pts = n_++;
        frame_->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(ctx_, frame_) < 0) return false;
        if (avcodec_receive_packet(ctx_, pkt_) < 0) return false;
        out.assign(pkt_->data, pkt_->data + pkt_->size);
        key = (pkt_->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(pkt_);
        return true;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    int64_t n_ = 0;
};

}  // namespace

struct FakeAgent::Impl {
    UniqueFd listen_fd, client_fd, input_fd, video_fd, audio_fd;
    TestEncoder encoder;
    std::string client_buffer;
    uint8_t video_key[32] = {}, audio_key[32] = {}, input_key[32] = {};
    // Probe tokens of every handshake: a reconnecting launcher keeps probing with its first
    // one, a new launcher brings its own.
    std::vector<std::array<uint8_t, 8>> probe_tokens, audio_probe_tokens;
    static bool known(const std::vector<std::array<uint8_t, 8>>& tokens, const uint8_t* token) {
        for (const auto& t : tokens)
            if (std::memcmp(t.data(), token, 8) == 0) return true;
        return false;
    }
    bool have_dest = false, have_audio_dest = false;
    sockaddr_in dest{}, audio_dest{};
    uint32_t audio_seq = 0;
    bool force_key = false;
    bool authed = false;  // the current connection passed its handshake
    bool after_reconnect = false;
    bool dropped_once = false;
    uint32_t frame_id = 0;
};

FakeAgent::FakeAgent(FakeAgentConfig config) : config_(std::move(config)) {}
FakeAgent::~FakeAgent() {
    stop();
    delete impl_;
}

bool FakeAgent::start(std::string& error) {
    if (sodium_init() < 0) {
        error = "libsodium init failed";
        return false;
    }
    impl_ = new Impl;
    if (!impl_->encoder.open(config_.encoder, config_.width, config_.height, config_.fps, config_.gop)) {
        error = "no " + config_.encoder + " encoder in this FFmpeg";
        return false;
    }
    impl_->listen_fd = bound_socket(SOCK_STREAM, uint16_t(config_.port_base + 3));
    impl_->input_fd = bound_socket(SOCK_DGRAM, uint16_t(config_.port_base + 2));
    impl_->video_fd = bound_socket(SOCK_DGRAM, uint16_t(config_.port_base + 4));
    impl_->audio_fd = bound_socket(SOCK_DGRAM, uint16_t(config_.port_base + 5));
    if (!impl_->listen_fd || !impl_->input_fd || !impl_->video_fd || !impl_->audio_fd) {
        error = std::string("cannot bind the fake agent's ports: ") + std::strerror(errno);
        return false;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void FakeAgent::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

FakeAgentLog FakeAgent::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void FakeAgent::run() {
    Impl& s = *impl_;
    Packetizer packetizer;
    packetizer.set_repair_frames(RepairFrames::Every);
    Encryption enc;
    std::vector<OutgoingPacket> packets;
    const int64_t interval_us = 1'000'000 / config_.fps;
    int64_t next_frame = monotonic_us();

    ToneAudioSource audio_source;
    bool audio_ready = false;
    // One 5 ms Opus packet of a 440 Hz tone per video frame; after every fourth, the block's two
    // repair shards, as the agent sends them.
    auto send_audio = [&](int64_t now) {
        if (!audio_ready && !(audio_ready = audio_source.init(s.audio_key, 32, 8000))) return;
        int sent = 0, parity = 0;
        for (const auto& d : audio_source.next(s.audio_seq++, uint64_t(now), true)) {
            const bool ok = ::sendto(s.audio_fd.get(), d.bytes.data(), d.bytes.size(), 0,
                                     reinterpret_cast<sockaddr*>(&s.audio_dest), sizeof(s.audio_dest)) > 0;
            (d.parity ? parity : sent) += ok;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        log_.audio_packets_sent += sent;
        log_.audio_parity_sent += parity;
    };

    auto handle_auth = [&](const std::string& line) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        std::lock_guard<std::mutex> lock(mutex_);
        log_.auth_lines.push_back(line);
        if (j.is_discarded() || !j.is_object() || j.value("type", "") != "auth" ||
            j.value("token", "") != config_.token) {
            ++log_.rejected;
            s.client_fd.reset();  // the agent refuses without a word
            return;
        }
        randombytes_buf(s.video_key, 32);
        randombytes_buf(s.audio_key, 32);
        randombytes_buf(s.input_key, 32);
        std::array<uint8_t, 8> token{};
        std::memcpy(token.data(), s.video_key, 8);
        s.probe_tokens.push_back(token);
        std::memcpy(token.data(), s.audio_key, 8);
        s.audio_probe_tokens.push_back(token);
        ++log_.handshakes;
        s.authed = true;
        enc.set_key(s.video_key, 32);
        nlohmann::json ready = {{"type", "session_ready"},
                                {"video_key", b64(s.video_key, 32)},
                                {"audio_key", b64(s.audio_key, 32)},
                                {"input_key", b64(s.input_key, 32)},
                                {"caps", 0}};
        std::string text = ready.dump() + "\n";
        (void)!::send(s.client_fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
        if (log_.handshakes > 1) {
            s.force_key = true;
            s.after_reconnect = true;
        }
    };

    while (running_) {
        pollfd fds[5] = {{s.listen_fd.get(), POLLIN, 0},
                         {s.input_fd.get(), POLLIN, 0},
                         {s.video_fd.get(), POLLIN, 0},
                         {s.client_fd ? s.client_fd.get() : -1, POLLIN, 0},
                         {s.audio_fd.get(), POLLIN, 0}};
        int64_t wait_ms = std::max<int64_t>(0, (next_frame - monotonic_us()) / 1000);
        ::poll(fds, 5, int(std::min<int64_t>(wait_ms, 20)));
        if (fds[4].revents & POLLIN) {
            uint8_t buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n;
            while ((n = ::recvfrom(s.audio_fd.get(), buf, sizeof(buf), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
                if (!s.have_audio_dest && n == 12 && std::memcmp(buf, "QVP1", 4) == 0 &&
                    Impl::known(s.audio_probe_tokens, buf + 4)) {
                    s.audio_dest = from;
                    s.have_audio_dest = true;
                    std::lock_guard<std::mutex> lock(mutex_);
                    log_.audio_probe_accepted = true;
                }
                len = sizeof(from);
            }
        }

        if (!s.client_fd && (fds[0].revents & POLLIN)) {
            s.client_fd =
                UniqueFd(::accept4(s.listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            s.client_buffer.clear();
            s.authed = false;
        }
        if (s.client_fd && (fds[3].revents & (POLLIN | POLLHUP))) {
            char buf[2048];
            ssize_t n = ::recv(s.client_fd.get(), buf, sizeof(buf), 0);
            if (n <= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++log_.client_closes;
                s.client_fd.reset();
            } else {
                s.client_buffer.append(buf, size_t(n));
                size_t lf;
                while (s.client_fd && (lf = s.client_buffer.find('\n')) != std::string::npos) {
                    std::string line = s.client_buffer.substr(0, lf);
                    s.client_buffer.erase(0, lf + 1);
                    if (!s.authed) {
                        handle_auth(line);
                        continue;
                    }
                    auto j = nlohmann::json::parse(line, nullptr, false);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        log_.control_lines.push_back(line);
                    }
                    if (!j.is_discarded() && j.is_object() && j.value("type", "") == "ping") {
                        std::string pong =
                            nlohmann::json{{"type", "pong"}, {"ts", j.value("ts", uint64_t(0))}}.dump() +
                            "\n";
                        (void)!::send(s.client_fd.get(), pong.data(), pong.size(), MSG_NOSIGNAL);
                    }
                    if (!j.is_discarded() && j.is_object() && j.value("type", "") == "end_session") {
                        s.client_fd.reset();
                    }
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            uint8_t buf[256];
            ssize_t n;
            while ((n = ::recv(s.input_fd.get(), buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
                InputPacket p;
                std::lock_guard<std::mutex> lock(mutex_);
                if (open_input_datagram(buf, size_t(n), s.input_key, p))
                    log_.inputs.push_back({log_.handshakes, p});
                else
                    ++log_.inputs_unopened;
            }
        }
        if (fds[2].revents & POLLIN) {
            uint8_t buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n;
            while ((n = ::recvfrom(s.video_fd.get(), buf, sizeof(buf), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
                if (!s.have_dest && n == 12 && std::memcmp(buf, "QVP1", 4) == 0 &&
                    Impl::known(s.probe_tokens, buf + 4)) {
                    s.dest = from;
                    s.have_dest = true;
                    std::lock_guard<std::mutex> lock(mutex_);
                    log_.probe_accepted = true;
                }
                len = sizeof(from);
            }
        }

        int64_t now = monotonic_us();
        if (now < next_frame) continue;
        next_frame += interval_us;
        if (next_frame < now) next_frame = now + interval_us;
        // Like the agent: nothing is sent while the launcher is away.
        if (!s.client_fd || !s.have_dest || !enc.has_key()) continue;

        if (config_.audio && s.have_audio_dest) send_audio(now);

        std::vector<uint8_t> au;
        bool key = false;
        if (!s.encoder.encode(s.force_key, au, key)) continue;
        s.force_key = false;
        packets.clear();
        packetizer.packetize(FrameRef{au, s.frame_id++, uint64_t(now), key}, kVideoStream, packets);
        uint8_t datagram[kMaxDatagramSize];
        for (auto& p : packets) {
            if (key && !s.dropped_once && p.header.index == config_.drop_index_in_first_keyframe &&
                p.header.count > config_.drop_index_in_first_keyframe &&
                !(p.header.flags & PacketFlags::FEC_PACKET)) {
                s.dropped_once = true;
                continue;
            }
            write_header(p.header, datagram);
            size_t out_len = 0;
            if (!enc.encrypt_packet(p.header, p.payload.data(), p.payload.size(),
                                    datagram + kPacketHeaderSize, out_len))
                continue;
            (void)!::sendto(s.video_fd.get(), datagram, kPacketHeaderSize + out_len, 0,
                            reinterpret_cast<sockaddr*>(&s.dest), sizeof(s.dest));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++log_.frames_sent;
        if (key) ++log_.keyframes_sent;
        if (s.after_reconnect) {
            log_.first_frame_key_after_reconnect.push_back(key);
            s.after_reconnect = false;
        }
    }
}

}  // namespace qv::test
