#include "platform/resolver.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qv {
namespace {

constexpr std::chrono::milliseconds kGiveUpCheck{100};

// Shared by the caller and the lookup thread; whichever of them is last frees it.
struct Lookup {
    std::string host;
    std::string service;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* result = nullptr;
};

void run_lookup(const std::shared_ptr<Lookup>& lookup) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &result);
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (lookup->abandoned) {
        if (result) ::freeaddrinfo(result);
        return;
    }
    lookup->rc = rc;
    lookup->result = result;
    lookup->done = true;
    lookup->done_cv.notify_all();
}

}  // namespace

AddressList::~AddressList() {
    if (head_) ::freeaddrinfo(head_);
}

AddressList::AddressList(AddressList&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}

AddressList& AddressList::operator=(AddressList&& other) noexcept {
    if (this != &other) {
        if (head_) ::freeaddrinfo(head_);
        head_ = std::exchange(other.head_, nullptr);
    }
    return *this;
}

Resolved resolve_stream_addresses(const std::string& host, uint16_t port, const std::function<bool()>& give_up,
                                  AddressList& out) {
    // An address needs no lookup and never waits: no thread for it.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* numeric = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &numeric) == 0 && numeric) {
        out = AddressList(numeric);
        return Resolved::Addresses;
    }
    if (numeric) ::freeaddrinfo(numeric);
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->service = std::to_string(port);
    std::thread thread([lookup] { run_lookup(lookup); });
    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->done) {
        if (give_up && give_up()) {
            lookup->abandoned = true;
            lock.unlock();
            thread.detach();  // it frees its result and ends on its own
            return Resolved::GaveUp;
        }
        lookup->done_cv.wait_for(lock, kGiveUpCheck);
    }
    lock.unlock();
    thread.join();
    out = AddressList(std::exchange(lookup->result, nullptr));
    return lookup->rc == 0 && out.head() ? Resolved::Addresses : Resolved::Failed;
}

}  // namespace qv
