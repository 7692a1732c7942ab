#pragma once
// A PipeWire video stream into a LatestFrame: its own threaded loop ("qv-portal"), one core
// connected through a descriptor the caller hands over (the portal's remote), one input stream
// ("quovia-capture") linked to a given node. The end of the stream (its node removed, the stream
// disconnected or in error, the daemon gone) marks the frame lost, with one ERROR line.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/latest_frame.h"
#include "core/unique_fd.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_registry;
struct spa_pod;

namespace qv {

// Where a buffer's pixels are inside its mapped block. The chunk is written by the other
// process, so its offset and size are held to the block's mapped size (maxsize).
struct ChunkBytes {
    size_t offset = 0;
    size_t size = 0;
    size_t stride = 0;  // 0: tightly packed rows
};
// Nothing when no byte of the chunk lies inside the block or its stride is negative.
std::optional<ChunkBytes> chunk_within_block(uint32_t maxsize, uint32_t offset, uint32_t size,
                                             int32_t stride);

class PipeWireStream {
public:
    explicit PipeWireStream(LatestFrame& frame) : frame_(frame) {}
    ~PipeWireStream() { stop(); }
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Connects through `remote` (PipeWire owns it from here on) and links to `node_id`.
    // False after an ERROR line; stop() releases whatever was made.
    bool start(UniqueFd remote, uint32_t node_id);
    // Stops the loop thread, then destroys the stream, the core, the context and the loop.
    // Safe to call more than once.
    void stop();

    // PipeWire's events, on the loop's thread.
    void on_state(int state, const char* error);
    void on_param(uint32_t id, const spa_pod* param);
    void on_process();
    void on_global_removed(uint32_t id);
    void on_core_error(uint32_t id, int res, const char* message);

private:
    bool create_stream(uint32_t node_id);
    void watch_the_node();

    LatestFrame& frame_;
    bool pw_initialised_ = false;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_registry* registry_ = nullptr;
    uint32_t node_id_ = 0;
    bool linked_ = false;  // the stream reached paused or streaming: an unconnected one later ended
    struct Listener;
    Listener* listener_ = nullptr;
};

}  // namespace qv
