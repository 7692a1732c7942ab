#pragma once
// A small stand-in for the agent, on loopback, built from the real wire code (Packetizer,
// Encryption, InputPacket) and a real H.264 encoder (libavcodec's libx264): it answers the
// handshake, waits for the hole-punch probe, streams encoded frames, answers pings and
// records every control line and input datagram it gets.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/input_packet.h"

namespace qv::test {

struct FakeAgentConfig {
    uint16_t port_base = 0;
    std::string token = "letmein";
    int width = 320;
    int height = 240;
    int fps = 30;
    int gop = 10;
    // Data packet of the first key frame that is not sent (the launcher must rebuild it); -1: none.
    int drop_index_in_first_keyframe = 1;
    // Send one sealed Opus packet of a tone per video frame (and two repair shards per four)
    // once the audio probe arrived.
    bool audio = false;
    // Encoder by FFmpeg name: "libx264" or "libx265".
    std::string encoder = "libx264";
};

struct ReceivedInput {
    int handshake = 0;  // which handshake's input key opened it (1 = first)
    InputPacket packet;
};

struct FakeAgentLog {
    int handshakes = 0;
    int rejected = 0;
    std::vector<std::string> auth_lines;
    std::vector<std::string> control_lines;  // after the handshakes, in order
    std::vector<ReceivedInput> inputs;
    int inputs_unopened = 0;
    bool probe_accepted = false;
    bool audio_probe_accepted = false;
    int audio_packets_sent = 0;
    int audio_parity_sent = 0;
    int frames_sent = 0;
    int keyframes_sent = 0;
    int client_closes = 0;
    // Whether the first frame sent after each reconnect was a key frame.
    std::vector<bool> first_frame_key_after_reconnect;
};

class FakeAgent {
public:
    explicit FakeAgent(FakeAgentConfig config);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // Binds the control, input and video source ports; false (with `error`) when it cannot,
    // or when no H.264 encoder is available.
    bool start(std::string& error);
    void stop();
    FakeAgentLog log() const;

private:
    void run();

    FakeAgentConfig config_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    FakeAgentLog log_;
    struct Impl;
    Impl* impl_ = nullptr;
};

}  // namespace qv::test
