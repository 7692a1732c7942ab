#pragma once
// Name resolution that a stop need not wait for. getaddrinfo cannot be interrupted and, with a
// resolver whose packets are lost, takes as long as its retries (about 10 s); it runs on a
// thread of its own, and a caller that gives up leaves that thread to finish by itself: it then
// frees its own result and touches nothing else.
#include <netdb.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

// Owns one getaddrinfo result.
class AddressList {
public:
    AddressList() = default;
    explicit AddressList(addrinfo* head) : head_(head) {}
    ~AddressList();
    AddressList(AddressList&& other) noexcept;
    AddressList& operator=(AddressList&& other) noexcept;
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    const addrinfo* head() const { return head_; }

private:
    addrinfo* head_ = nullptr;
};

enum class Resolved { Addresses, Failed, GaveUp };

// Stream-socket addresses of host:port, any family. `give_up` is asked every 100 ms at most.
Resolved resolve_stream_addresses(const std::string& host, uint16_t port, const std::function<bool()>& give_up,
                                  AddressList& out);

}  // namespace qv
