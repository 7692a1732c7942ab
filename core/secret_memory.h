#pragma once
// Memory for secrets that must not outlive their use: wiping that the compiler cannot drop,
// growth that wipes the buffer it leaves behind, and an allocator whose pages are left out of
// core dumps and wiped before they go back (the platform's master key lives in it).
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

void wipe_memory(void* data, size_t n);

// Overwrites `n` bytes of the calling thread's stack below the caller's frame: what calls that
// have returned left there (a parser's or a log line's copies of key text) is gone. For a thread
// that goes on living after it handled a key; 64 KiB cost a few microseconds.
void wipe_stack_below(size_t n);

// Pages that a core dump leaves out (MADV_DONTDUMP) and that are kept out of swap where the
// memory lock limit allows; nullptr when the system has no pages to give.
void* allocate_secret_pages(size_t n);
// Wipes the n bytes and returns the pages.
void free_secret_pages(void* data, size_t n);

template <class T>
struct SecretAllocator {
    using value_type = T;
    SecretAllocator() = default;
    template <class U>
    SecretAllocator(const SecretAllocator<U>&) {}
    T* allocate(size_t n) {
        void* p = allocate_secret_pages(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) { free_secret_pages(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const SecretAllocator<U>&) const {
        return true;
    }
};

using SecretBytes = std::vector<uint8_t, SecretAllocator<uint8_t>>;

// Text that is a credential (the platform's agent token): held in secret pages, so that a core
// dump leaves it out, and wiped when it goes, each copy and each older value alike.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : bytes_(text.begin(), text.end()) {}
    SecretString& operator=(std::string_view text) {
        bytes_.assign(text.begin(), text.end());
        return *this;
    }
    // Wipes what it held now, not when its pages go.
    void clear();

    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    bool empty() const { return bytes_.empty(); }
    size_t size() const { return bytes_.size(); }
    friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }

private:
    SecretBytes bytes_;
};

// Appends `bytes`; when the buffer must grow, the one it leaves is wiped before it is freed.
void append_wiping_old(std::vector<uint8_t>& buffer, std::span<const uint8_t> bytes);
void append_wiping_old(std::string& buffer, std::string_view bytes);

}  // namespace qv
