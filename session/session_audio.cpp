#include "session/session_audio.h"

#include "audio/audio_stream.h"
#include "core/log.h"
#include "net/udp_sender.h"

namespace qv {
namespace {

constexpr size_t kAudioKeySize = 32;

bool start_stream(AudioStream& stream, UdpSender& sender, const std::vector<uint8_t>& key) {
    return stream.start(sender, key.data(), key.size(), kSessionAudioRate, kSessionAudioChannels,
                        kSessionAudioBitrate);
}

}  // namespace

bool start_session_audio(AudioStream& stream, UdpSender& sender, const std::vector<uint8_t>& key) {
    if (!sender.is_open()) return false;
    if (key.size() != kAudioKeySize) {
        QV_LOG_WARN("Session: audio key missing or %zu bytes (want %zu) — audio disabled", key.size(),
                    kAudioKeySize);
        return false;
    }
    if (start_stream(stream, sender, key)) return true;
    QV_LOG_WARN("Session: audio pipeline failed to start — continuing video-only");
    return false;
}

void restart_session_audio(AudioStream& stream, UdpSender& sender, const std::vector<uint8_t>& key,
                           bool audio_on) {
    stream.stop();
    if (audio_on && sender.is_open() && key.size() == kAudioKeySize) start_stream(stream, sender, key);
}

}  // namespace qv
