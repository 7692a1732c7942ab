#include "session/session_audio.h"

#include "core/log.h"

namespace qv {
namespace {

// Stands in until the capture/Opus/parity pipeline is part of the build.
class UnavailableAudio final : public SessionAudio {
public:
    bool start(UdpSender&, const uint8_t*, size_t, int, int, int) override {
        QV_LOG_WARN("Session: the audio pipeline is not available in this build");
        return false;
    }
    void stop() override {}
};

}  // namespace

std::unique_ptr<SessionAudio> make_session_audio(bool) { return std::make_unique<UnavailableAudio>(); }

}  // namespace qv
