#include "core/secret_memory.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace qv {
namespace {

size_t page_rounded(size_t n) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    return (std::max<size_t>(n, 1) + page - 1) / page * page;
}

}  // namespace

void wipe_memory(void* data, size_t n) {
    if (data && n > 0) ::explicit_bzero(data, n);
}

__attribute__((noinline)) void wipe_stack_below(size_t n) {
    // A frame of n bytes laid over the stack the returned calls used, then wiped.
    void* below = __builtin_alloca(n);
    wipe_memory(below, n);
    __asm__ __volatile__("" : : "r"(below) : "memory");
}

void* allocate_secret_pages(size_t n) {
    const size_t size = page_rounded(n);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    ::madvise(p, size, MADV_DONTDUMP);
    ::mlock(p, size);  // best effort: RLIMIT_MEMLOCK may be small, the dump exclusion is what matters
    return p;
}

void free_secret_pages(void* data, size_t n) {
    if (!data) return;
    const size_t size = page_rounded(n);
    wipe_memory(data, size);
    ::munlock(data, size);
    ::munmap(data, size);
}

void SecretString::clear() {
    wipe_memory(bytes_.data(), bytes_.capacity());
    bytes_.clear();
}

void append_wiping_old(std::vector<uint8_t>& buffer, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (buffer.size() + bytes.size() > buffer.capacity()) {
        std::vector<uint8_t> bigger;
        bigger.reserve(std::max(buffer.capacity() * 2, buffer.size() + bytes.size()));
        bigger.assign(buffer.begin(), buffer.end());
        wipe_memory(buffer.data(), buffer.capacity());
        buffer.swap(bigger);
    }
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

void append_wiping_old(std::string& buffer, std::string_view bytes) {
    if (bytes.empty()) return;
    if (buffer.size() + bytes.size() > buffer.capacity()) {
        std::string bigger;
        bigger.reserve(std::max(buffer.capacity() * 2, buffer.size() + bytes.size()));
        bigger.assign(buffer);
        wipe_memory(buffer.data(), buffer.capacity());
        buffer.swap(bigger);
    }
    buffer.append(bytes);
}

}  // namespace qv
