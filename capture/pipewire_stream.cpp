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

void handle_global_remove(void* data, uint32_t id) { static_cast<PipeWireStream*>(data)->on_global_removed(id); }

void handle_core_error(void* data, uint32_t id, int, int res, const char* message) {
    static_cast<PipeWireStream*>(data)->on_core_error(id, res, message);
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global_remove = handle_global_remove;
    return events;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = handle_core_error;
    return events;
}();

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
    spa_hook core{};
    spa_hook registry{};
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
    node_id_ = node_id;
    linked_ = false;
    const bool created = core_ && create_stream(node_id);
    if (created) watch_the_node();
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
    // Never moved to another source when ours goes: a camera or someone else's screen must not
    // reach the player in its place.
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_NODE_DONT_RECONNECT, "true",
                                             nullptr);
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

// Under the loop's lock. The node's removal is the surest sign the cast ended: the stream itself
// may only go to paused.
void PipeWireStream::watch_the_node() {
    pw_core_add_listener(core_, &listener_->core, &kCoreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_) pw_registry_add_listener(registry_, &listener_->registry, &kRegistryEvents, this);
}

void PipeWireStream::stop() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (loop_) pw_thread_loop_lock(loop_);
    // Our own teardown is no loss: no event may reach us from here on.
    if (listener_) {
        if (listener_->hook.link.next) spa_hook_remove(&listener_->hook);
        if (listener_->core.link.next) spa_hook_remove(&listener_->core);
        if (listener_->registry.link.next) spa_hook_remove(&listener_->registry);
    }
    if (registry_) {
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
    }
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
    if (state == PW_STREAM_STATE_ERROR) {
        if (frame_.mark_lost()) QV_LOG_ERROR("PortalCapture: PipeWire stream error: %s", error ? error : "unknown");
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
        if (linked_ && frame_.mark_lost())
            QV_LOG_ERROR("PortalCapture: the PipeWire stream was disconnected — the screen capture is lost");
    } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        linked_ = true;
        if (state == PW_STREAM_STATE_STREAMING) QV_LOG_INFO("PortalCapture: PipeWire stream is streaming");
    }
}

void PipeWireStream::on_global_removed(uint32_t id) {
    if (id == node_id_ && frame_.mark_lost())
        QV_LOG_ERROR("PortalCapture: the screen-cast node %u was removed — the screen capture is lost", id);
}

void PipeWireStream::on_core_error(uint32_t id, int res, const char* message) {
    // Errors about single objects reach the stream's own state; this is the connection itself.
    if (id != PW_ID_CORE || res != -EPIPE) return;
    if (frame_.mark_lost())
        QV_LOG_ERROR("PortalCapture: the connection to PipeWire was lost (%s) — the screen capture is lost",
                     message ? message : "unknown");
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
