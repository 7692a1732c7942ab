#pragma once
// One media socket of a session: paced sends to the current destination, and a listener
// thread that waits for the launcher's hole-punch probe and then locks the destination to
// the probe's source address. Each stream has a sender of its own: video (paced, on the frame
// send queue's thread, from port base + 4 to the launcher's + 0) and audio (unpaced send_raw on
// the audio thread, from + 5 to + 1), each locked by the probe that reaches its own port.
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "net/pacer.h"
#include "net/packetizer.h"

namespace qv {

// QV_DEBUG_DROP_PCT as a percentage: a decimal 1 ... 99, anything else (or nothing) is 0.
int parse_debug_drop_pct(const char* text);
// The process-wide value, read from the environment once.
int debug_drop_pct();

// A datagram sent with a transmit stamp asked for: the stamp's key and when it was handed to the
// socket (CLOCK_REALTIME ns, the clock of the kernel's stamps).
struct SendStamp {
    bool asked = false;  // false: nothing went out (closed socket, a debug drop, an error)
    uint32_t key = 0;
    int64_t sent_ns = 0;
};

class UdpSender {
public:
    using SleepFn = std::function<void(int64_t microseconds)>;

    struct Options {
        MonotonicClock clock;  // empty: monotonic_us
        SleepFn sleep;         // empty: a nanosleep resumed after signals
        int drop_pct = -1;     // < 0: QV_DEBUG_DROP_PCT
    };

    UdpSender();
    explicit UdpSender(Options options);
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // Socket, optional bind to `source_port` on all addresses, 4 MiB send buffer, DSCP EF,
    // destination from the control connection. False (logged) on any failure.
    bool open(const std::string& dest_ip, uint16_t dest_port, uint16_t source_port);
    // After an open that failed to bind `source_port`: bind's errno (EADDRINUSE: another socket
    // holds it), for the owner to tell the screen; 0 when the last open got past its bind.
    int bind_error() const { return bind_error_; }
    // First 8 bytes become the probe token; fewer than 8 means magic-only validation.
    void set_probe_token(const uint8_t* bytes, size_t length);
    void start_probe_listener();
    // True once a probe was accepted; false on timeout (negative: none), abort, closed socket
    // or a zero timeout. The listener keeps running after a false result.
    bool wait_for_probe(int timeout_s, const std::function<bool()>& abort = {});
    // bits per second; 0 switches pacing off.
    void set_pacing_rate(uint32_t bits_per_second);
    // The same without the INFO line and keeping the budget already there, for frequent changes.
    void adjust_pacing_rate(uint32_t bits_per_second);
    // What the path to the launcher was measured to carry (bits per second; 0: not known). A
    // frame that must leave faster than the pacing rate to keep within its window is never sent
    // faster than this.
    void set_link_rate(uint32_t bits_per_second);
    // The next `bytes` sent are one frame, to be out within `window_us` from now (pacing on).
    void begin_frame(size_t bytes, int64_t window_us);
    // Asks the kernel to say when stamped datagrams leave the machine (software transmit stamps).
    // False (logged) when this socket or system cannot.
    bool enable_send_stamps();
    bool send_stamps_enabled() const { return stamps_enabled_.load(); }
    // Header + already-sealed payload; refused above 1264 bytes.
    bool send_packet(const OutgoingPacket& packet);
    bool send_raw(const uint8_t* data, size_t length);
    // With a transmit stamp asked for (when enabled); `stamp` says whether one was.
    bool send_raw_stamped(const uint8_t* data, size_t length, SendStamp& stamp);
    // The stamps the kernel has for us, without waiting: fn(key, left_ns) for each.
    void read_send_stamps(const std::function<void(uint32_t key, int64_t left_ns)>& fn);
    void close();

    bool is_open() const { return fd_.load() >= 0; }
    bool probe_received() const { return probe_received_.load(); }
    uint64_t pacing_rate_bps() const { return pacing_rate_.load() * 8; }
    uint16_t source_port() const { return source_port_; }
    // Current destination (host byte order port, dotted address).
    std::string destination_ip() const;
    uint16_t destination_port() const;

    uint64_t bytes_sent() const { return bytes_sent_.load(); }
    uint64_t packets_sent() const { return packets_sent_.load(); }
    uint64_t send_errors() const { return send_errors_.load(); }
    uint64_t pacing_sleeps() const { return pacing_sleeps_.load(); }
    uint64_t pacing_overruns() const { return pacing_overruns_.load(); }

private:
    void probe_loop();
    bool send_datagram(const uint8_t* data, size_t length, SendStamp* stamp);
    void pace(size_t length);
    bool drop_for_debug() const;
    int64_t now_us() const { return options_.clock ? options_.clock() : monotonic_us(); }

    Options options_;
    int drop_pct_ = 0;
    std::atomic<int> fd_{-1};
    uint16_t source_port_ = 0;
    int bind_error_ = 0;  // the session thread's, as open() is

    mutable std::mutex endpoint_mutex_;  // guards dest_; never held across a system call
    sockaddr_in dest_{};
    sockaddr_in tcp_dest_{};  // fixed while the socket is open

    std::atomic<bool> running_{false};
    std::atomic<bool> probe_received_{false};
    std::thread listener_;
    std::mutex probe_mutex_;
    std::condition_variable probe_cv_;
    uint8_t probe_token_[8] = {};
    bool token_valid_ = false;

    std::mutex pacing_mutex_;  // guards pacer_ for the video and audio threads; not held while sleeping
    TokenBucketPacer pacer_;
    std::atomic<uint64_t> pacing_rate_{0};

    std::atomic<bool> stamps_enabled_{false};
    uint32_t stamps_asked_ = 0;  // the socket's stamp key of the next one; the sending thread only

    std::atomic<uint64_t> bytes_sent_{0};
    std::atomic<uint64_t> packets_sent_{0};
    std::atomic<uint64_t> send_errors_{0};
    std::atomic<uint64_t> pacing_sleeps_{0};
    std::atomic<uint64_t> pacing_overruns_{0};
};

}  // namespace qv
