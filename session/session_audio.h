#pragma once
// The session's audio pipeline seen from the driver: start it on the audio sender with the
// audio key, stop it. A build without the audio pipeline says so once and streams video only.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qv {

class UdpSender;

class SessionAudio {
public:
    virtual ~SessionAudio() = default;
    virtual bool start(UdpSender& sender, const uint8_t* key, size_t key_length, int sample_rate,
                       int channels, int bitrate) = 0;
    // Safe to call when not running and more than once.
    virtual void stop() = 0;
};

std::unique_ptr<SessionAudio> make_session_audio(bool parity);

}  // namespace qv
