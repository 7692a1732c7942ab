// A PipeWire video source, the tests' stand-in for a compositor's screen-cast stream, with rows
// padded beyond width * 4 the way compositors lay out their buffers (padding bytes are 0xEE).
// Pictures, written in the byte order of the chosen format:
//   gradient       pixel (x, y) of frame n is blue x, green y, red n (each modulo 256): it moves
//   bars           seven full-height bars: white, yellow, cyan, green, magenta, red, blue
//   solid:RRGGBB   one colour
//
//   qv-pw-video-source NODE_NAME BGRx|RGBx WIDTH HEIGHT ROW_PADDING [PICTURE]
//
// Runs until SIGTERM. Connects to the daemon named by the environment (XDG_RUNTIME_DIR).
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Picture { Gradient, Bars, Solid };

struct Rgb {
    uint8_t r, g, b;
};

struct Source {
    Picture picture = Picture::Gradient;
    Rgb solid{0, 0, 0};
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
    uint32_t width = 0, height = 0, stride = 0;
    uint32_t frame = 0;
};

Rgb pixel(const Source& s, uint32_t x, uint32_t y) {
    static constexpr Rgb kBars[7] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                     {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
    switch (s.picture) {
        case Picture::Bars:
            return kBars[x * 7 / s.width];
        case Picture::Solid:
            return s.solid;
        case Picture::Gradient:
            break;
    }
    return {uint8_t(s.frame), uint8_t(y), uint8_t(x)};
}

void fill(const Source& s, uint8_t* out) {
    const bool rgbx = s.format == SPA_VIDEO_FORMAT_RGBx;
    for (uint32_t y = 0; y < s.height; ++y) {
        uint8_t* row = out + size_t(y) * s.stride;
        std::memset(row, 0xEE, s.stride);
        for (uint32_t x = 0; x < s.width; ++x) {
            uint8_t* p = row + x * 4;
            const Rgb c = pixel(s, x, y);
            p[0] = rgbx ? c.r : c.b;
            p[1] = c.g;
            p[2] = rgbx ? c.b : c.r;
            p[3] = 0xff;
        }
    }
}

bool parse_picture(const std::string& text, Source& s) {
    if (text == "gradient") return true;
    if (text == "bars") {
        s.picture = Picture::Bars;
        return true;
    }
    if (text.rfind("solid:", 0) != 0 || text.size() != 12) return false;
    const unsigned long rgb = std::strtoul(text.c_str() + 6, nullptr, 16);
    s.picture = Picture::Solid;
    s.solid = {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)};
    return true;
}

void on_process(void* data) {
    auto* s = static_cast<Source*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    const uint32_t size = s->stride * s->height;
    if (d.data && d.maxsize >= size) {
        fill(*s, static_cast<uint8_t*>(d.data));
        d.chunk->offset = 0;
        d.chunk->size = size;
        d.chunk->stride = int32_t(s->stride);
        ++s->frame;
    }
    pw_stream_queue_buffer(s->stream, b);
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Source*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    // Ask for buffers of our padded stride; PipeWire allocates them as shared memory.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(int32_t(s->stride * s->height)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(int32_t(s->stride))))};
    pw_stream_update_params(s->stream, params, 1);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* s = static_cast<Source*>(data);
    std::fprintf(stderr, "pw-video-source: %s%s%s\n", pw_stream_state_as_string(state), error ? " " : "",
                 error ? error : "");
    timespec interval{0, 33'000'000};
    timespec never{0, 0};
    const bool run = state == PW_STREAM_STATE_STREAMING;
    pw_loop_update_timer(pw_main_loop_get_loop(s->loop), s->timer, run ? &interval : &never,
                         run ? &interval : &never, false);
}

void on_timeout(void* data, uint64_t) {
    auto* s = static_cast<Source*>(data);
    pw_stream_trigger_process(s->stream);
}

void on_signal(void* data, int) { pw_main_loop_quit(static_cast<Source*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
    Source s;
    if ((argc != 6 && argc != 7) || (argc == 7 && !parse_picture(argv[6], s))) {
        std::fprintf(stderr,
                     "usage: %s NODE_NAME BGRx|RGBx WIDTH HEIGHT ROW_PADDING [gradient|bars|solid:RRGGBB]\n",
                     argv[0]);
        return 2;
    }
    s.format = std::string(argv[2]) == "RGBx" ? SPA_VIDEO_FORMAT_RGBx : SPA_VIDEO_FORMAT_BGRx;
    s.width = uint32_t(std::atoi(argv[3]));
    s.height = uint32_t(std::atoi(argv[4]));
    s.stride = s.width * 4 + uint32_t(std::atoi(argv[5]));

    pw_init(&argc, &argv);
    s.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(s.loop);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &s);
    pw_loop_add_signal(loop, SIGINT, on_signal, &s);
    s.timer = pw_loop_add_timer(loop, on_timeout, &s);

    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = on_process;
    events.param_changed = on_param_changed;
    events.state_changed = on_state_changed;
    s.stream = pw_stream_new_simple(
        loop, argv[1],
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, argv[1], nullptr), &events,
        &s);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size{s.width, s.height};
    spa_fraction rate{30, 1};
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(s.format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
    const int rc = pw_stream_connect(
        s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (rc < 0) {
        std::fprintf(stderr, "pw-video-source: connect failed: %d\n", rc);
        return 1;
    }
    pw_main_loop_run(s.loop);
    pw_stream_destroy(s.stream);
    pw_main_loop_destroy(s.loop);
    pw_deinit();
    return 0;
}
