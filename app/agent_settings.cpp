#include "app/agent_settings.h"

#include <utility>

namespace qv {
namespace {

SessionSettings session_settings(const Options& o) {
    SessionSettings s;
    s.port_base = o.port_base;
    s.standalone = o.saas_url.empty();
    s.capture = {o.capture, o.display};
    s.encoder = o.encoder;
    s.rate_control = o.rate_control;
    s.audio = {o.audio, o.audio_parity};
    s.input = o.input;
    s.media_rfi = o.media_rfi;
    s.adaptive_bitrate = o.adaptive_bitrate;
    s.reconnect_grace_s = o.reconnect_grace_s;
    return s;
}

doctor::DoctorSettings doctor_settings(const Options& o) {
    doctor::DoctorSettings d;
    d.json = o.doctor_json;
    d.open_portal_dialog = o.doctor_portal;
    d.codec = o.codec;
    d.bitrate_kbps = o.bitrate_kbps;
    d.token_sha256 = o.token_sha256;
    return d;
}

}  // namespace

AgentSettings settings_from(Options& options) {
    AgentSettings s;
    s.session = session_settings(options);
    s.platform.url = options.saas_url;
    s.platform.token = std::move(options.token);
    options.token.clear();  // a moved-from value holds nothing by contract only
    s.platform.max_width = options.width;
    s.platform.max_height = options.height;
    s.platform.max_fps = options.fps;
    s.platform.port_base = options.port_base;
    s.standalone_token_sha256 = options.token_sha256;
    s.doctor = doctor_settings(options);
    return s;
}

}  // namespace qv
