#pragma once
// What each launcher's link carried at the end of its last session, so that the next session
// from the same address starts there instead of at a guess. Pure: times are passed in. Owned by
// the mode loop, which outlives the sessions; touched by the session thread only.
#include <cstdint>
#include <map>
#include <string>

namespace qv {

class LinkMemory {
public:
    static constexpr int64_t kRecentUs = 10LL * 60 * 1'000'000;  // older than this is forgotten
    static constexpr size_t kMaxAddresses = 64;

    // The rate the link to `address` carried lately; 0 when unknown or too old.
    uint32_t recall(const std::string& address, int64_t now_us) const;
    void remember(const std::string& address, uint32_t kbps, int64_t now_us);

private:
    struct Entry {
        uint32_t kbps;
        int64_t at_us;
    };
    std::map<std::string, Entry> entries_;
};

}  // namespace qv
