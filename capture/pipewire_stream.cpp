#include "capture/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace qv {

namespace {

constexpr uint32_t kDefaultWidth = 1920;
constexpr uint32_t kDefaultHeight = 1080;
constexpr uint32_t kMaxSide = 16384;

void handle_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    static_cast<PipeWireStream*>(data)->on_state(int(state), error);
}

void handle_param(void* data, uint32_t id, const spa_pod* param) {
    static_cast<PipeWireStream*>(data)->on_param(id, param);
}

void handle_process(void* data) { static_cast<PipeWireStream*>(data)->on_process(); }

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = handle_state;
    events.param_changed = handle_param;
    events.process = handle_process;
    return events;
}();

// BGRx preferred, RGBx accepted, any size up to 16384 a side.
const spa_pod* build_format_offer(spa_pod_builder* builder) {
    spa_rectangle preferred{kDefaultWidth, kDefaultHeight};
    spa_rectangle smallest{1, 1};
    spa_rectangle largest{kMaxSide, kMaxSide};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &smallest, &largest)));
}

}  // namespace

struct PipeWireStream::Listener {
    spa_hook hook{};
};

bool PipeWireStream::start(UniqueFd remote, uint32_t node_id) {
    stop();
    if (!pw_initialised_) {
        pw_init(nullptr, nullptr);
        pw_initialised_ = true;
    }
    loop_ = pw_thread_loop_new("qv-portal", nullptr);
    if (!loop_) {
        QV_LOG_ERROR("PortalCapture: cannot create the PipeWire loop: %s", std::strerror(errno));
        return false;
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) {
        QV_LOG_ERROR("PortalCapture: cannot create the PipeWire context: %s", std::strerror(errno));
        return false;
    }
    pw_thread_loop_lock(loop_);
    // The portal's remote only shows the granted node; PipeWire owns (and closes) it from here.
    core_ = pw_context_connect_fd(context_, remote.release(), nullptr, 0);
    const int connect_error = errno;
    const bool created = core_ && create_stream(node_id);
    pw_thread_loop_unlock(loop_);
    if (!core_) {
        QV_LOG_ERROR("PortalCapture: cannot reach PipeWire through the portal's descriptor: %s",
                     std::strerror(connect_error));
        return false;
    }
    if (!created) return false;
    if (pw_thread_loop_start(loop_) != 0) {
        QV_LOG_ERROR("PortalCapture: pw_thread_loop_start failed");
        return false;
    }
    return true;
}

// Runs under the loop's lock.
bool PipeWireStream::create_stream(uint32_t node_id) {
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    stream_ = pw_stream_new(core_, "quovia-capture", props);
    if (!stream_) {
        QV_LOG_ERROR("PortalCapture: cannot create the PipeWire stream: %s", std::strerror(errno));
        return false;
    }
    listener_ = new Listener;
    pw_stream_add_listener(stream_, &listener_->hook, &kStreamEvents, this);
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {build_format_offer(&builder)};
    const int rc = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node_id,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (rc < 0) {
        QV_LOG_ERROR("PortalCapture: pw_stream_connect failed: %d", rc);
        return false;
    }
    return true;
}

void PipeWireStream::stop() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (loop_) pw_thread_loop_lock(loop_);
    if (stream_) {
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }
    if (core_) {
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    if (loop_) pw_thread_loop_unlock(loop_);
    delete listener_;
    listener_ = nullptr;
    if (context_) {
        pw_context_destroy(context_);
        context_ = nullptr;
    }
    if (loop_) {
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }
    if (pw_initialised_) {
        pw_deinit();
        pw_initialised_ = false;
    }
}

std::optional<ChunkBytes> chunk_within_block(uint32_t maxsize, uint32_t offset, uint32_t size,
                                             int32_t stride) {
    // Some producers leave the stride 0 for tightly packed rows.
    if (size == 0 || stride < 0 || offset >= maxsize) return std::nullopt;
    return ChunkBytes{offset, std::min(size, maxsize - offset), size_t(stride)};
}

void PipeWireStream::on_state(int state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR)
        QV_LOG_ERROR("PortalCapture: PipeWire stream error: %s", error ? error : "unknown");
    else if (state == PW_STREAM_STATE_STREAMING)
        QV_LOG_INFO("PortalCapture: PipeWire stream is streaming");
}

void PipeWireStream::on_param(uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw)
        return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    frame_.on_format(info.size.width, info.size.height,
                     info.format == SPA_VIDEO_FORMAT_RGBx ? PixelOrder::Rgbx : PixelOrder::Bgrx);
}

void PipeWireStream::on_process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (!buffer) return;
    const spa_buffer* spa = buffer->buffer;
    if (spa->n_datas > 0) {
        const spa_data& block = spa->datas[0];
        const spa_chunk* chunk = block.chunk;
        const std::optional<ChunkBytes> bytes =
            chunk ? chunk_within_block(block.maxsize, chunk->offset, chunk->size, chunk->stride)
                  : std::nullopt;
        if (block.data && bytes)
            frame_.on_frame(static_cast<const uint8_t*>(block.data) + bytes->offset, bytes->stride,
                            bytes->size);
    }
    pw_stream_queue_buffer(stream_, buffer);
}

}  // namespace qv
