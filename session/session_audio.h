#pragma once
// The session driver's audio steps, kept apart from run_session so the key rule can be
// checked without a handshake (a handshake always hands out 32-byte keys).
#include <cstdint>
#include <vector>

namespace qv {

class AudioStream;
class UdpSender;

inline constexpr int kSessionAudioRate = 48000;
inline constexpr int kSessionAudioChannels = 2;
inline constexpr int kSessionAudioBitrate = 128000;

// Set-up: starts `stream` on the open audio sender under the audio key. A key that is not
// 32 bytes, or a pipeline that does not start, gives its WARN line and a video-only session.
// True when the stream runs.
bool start_session_audio(AudioStream& stream, UdpSender& sender, const std::vector<uint8_t>& key);

// After a reconnect: stops the stream and starts it again under the new key when audio is
// on, the sender open and the key 32 bytes; silent otherwise.
void restart_session_audio(AudioStream& stream, UdpSender& sender, const std::vector<uint8_t>& key,
                           bool audio_on);

}  // namespace qv
