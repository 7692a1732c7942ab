#pragma once
// The per-frame stage log of a timing run (QV_STAGE_LOG=FILE): one line per frame whose every
// datagram went to the socket, with the monotonic times (µs, the clock the launcher's frame log
// uses) of each stage, so that a benchmark can join it with what the launcher saw by frame id.
//
//   # frame due wake capture grabbed converted encoded committed first last bytes key origin
//   17 912345678 912341500 912341520 912342080 912342700 912348100 912348300 912348330 912349900 31208 0 g
//
// Written on the video send thread, which owns the file once the stream runs.
#include <cstdint>
#include <cstdio>
#include <string>

namespace qv {

class FrameSlot;

class StageLog {
public:
    static constexpr const char* kHeader =
        "# frame due wake capture grabbed converted encoded committed first last bytes key origin";

    StageLog() = default;
    ~StageLog() { close(); }
    StageLog(const StageLog&) = delete;
    StageLog& operator=(const StageLog&) = delete;

    // Creates (0600) or truncates the file (a symbolic link in its place is refused) and writes the
    // header; false (logged) when it cannot.
    bool open(const std::string& path);
    bool is_open() const { return file_ != nullptr; }
    void write(const FrameSlot& slot, int64_t first_us, int64_t last_us);
    void close();

private:
    std::FILE* file_ = nullptr;
};

// The line for one frame, without its newline (what write() puts in the file).
std::string stage_line(const FrameSlot& slot, int64_t first_us, int64_t last_us);

}  // namespace qv
