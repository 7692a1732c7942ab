#include "session/link_memory.h"

#include <algorithm>

namespace qv {

uint32_t LinkMemory::recall(const std::string& address, int64_t now_us) const {
    const auto it = entries_.find(address);
    if (it == entries_.end() || now_us - it->second.at_us > kRecentUs || now_us < it->second.at_us) return 0;
    return it->second.kbps;
}

void LinkMemory::remember(const std::string& address, uint32_t kbps, int64_t now_us) {
    if (address.empty() || kbps == 0) return;
    if (entries_.size() >= kMaxAddresses && entries_.find(address) == entries_.end()) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                             [](const auto& a, const auto& b) { return a.second.at_us < b.second.at_us; });
        entries_.erase(oldest);
    }
    entries_[address] = {kbps, now_us};
}

}  // namespace qv
