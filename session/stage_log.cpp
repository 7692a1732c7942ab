#include "session/stage_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "net/frame_send_queue.h"

namespace qv {
namespace {

// Room for the longest line: 13 numbers of at most 20 digits and their spaces.
constexpr size_t kLineBytes = 320;

size_t format_line(const FrameSlot& slot, int64_t first_us, int64_t last_us, char* out, size_t room) {
    const FrameTimes& t = slot.times;
    const int n = std::snprintf(
        out, room, "%u %lld %lld %lld %lld %lld %lld %lld %lld %lld %u %d %c", t.frame_id,
        (long long)t.due_us, (long long)t.wake_us, (long long)t.capture_start_us, (long long)t.grabbed_us,
        (long long)t.converted_us, (long long)t.encoded_us, (long long)slot.committed_us, (long long)first_us,
        (long long)last_us, t.bytes, t.keyframe ? 1 : 0, t.origin);
    return n > 0 ? std::min(size_t(n), room - 1) : 0;
}

}  // namespace

std::string stage_line(const FrameSlot& slot, int64_t first_us, int64_t last_us) {
    char line[kLineBytes];
    return std::string(line, format_line(slot, first_us, last_us, line, sizeof line));
}

bool StageLog::open(const std::string& path) {
    close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || !(file_ = fdopen(fd, "w"))) {
        QV_LOG_ERROR("StageLog: cannot write %s: %s", path.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    std::fprintf(file_, "%s\n", kHeader);
    QV_LOG_INFO("StageLog: each frame's stage times go to %s", path.c_str());
    return true;
}

void StageLog::write(const FrameSlot& slot, int64_t first_us, int64_t last_us) {
    if (!file_) return;
    char line[kLineBytes];
    const size_t n = format_line(slot, first_us, last_us, line, sizeof line);
    line[n] = '\n';
    std::fwrite(line, 1, n + 1, file_);
}

void StageLog::close() {
    if (!file_) return;
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace qv
