// Memory for secrets: pages left out of core dumps and wiped before they go back, and growth that
// wipes the buffer it leaves. What a freed buffer held is read soundly: through a second view
// of the same pages, or by this program's own operator delete just before the block is freed.
#include "core/secret_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

// The bytes of one block as they were when it was handed back to the heap. Only the thread that
// arms it is watched, and only the first free of that address (the heap may hand it out again).
struct FreedBlockWatch {
    const void* address = nullptr;
    size_t size = 0;
    bool freed = false;
    std::array<unsigned char, 4096> bytes{};
};
thread_local FreedBlockWatch* watch = nullptr;

void note_free(void* p) {
    if (!watch || p == nullptr || p != watch->address) return;
    std::memcpy(watch->bytes.data(), p, std::min(watch->size, watch->bytes.size()));
    watch->freed = true;
    watch = nullptr;
}

void* allocate_or_throw(size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

// This program's heap: malloc and free, with a look at the watched block before it goes.
void* operator new(size_t n) { return allocate_or_throw(n); }
void* operator new[](size_t n) { return allocate_or_throw(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    note_free(p);
    std::free(p);
}

namespace qv {
namespace {

size_t page_size() { return size_t(::sysconf(_SC_PAGESIZE)); }
size_t pages_for(size_t n) { return (std::max<size_t>(n, 1) + page_size() - 1) / page_size() * page_size(); }

struct Mapping {
    uintptr_t start = 0, end = 0;
    std::vector<std::string> flags;  // smaps' VmFlags
};

std::vector<Mapping> read_smaps() {
    std::vector<Mapping> out;
    std::ifstream smaps("/proc/self/smaps");
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "VmFlags:") {
            if (out.empty()) continue;
            for (std::string flag; words >> flag;) out.back().flags.push_back(flag);
        } else if (!first.empty() && first.back() != ':') {
            Mapping m;
            if (std::sscanf(first.c_str(), "%" SCNxPTR "-%" SCNxPTR, &m.start, &m.end) == 2) out.push_back(m);
        }
    }
    return out;
}

// Empty when every byte of [p, p + n) lies in mappings carrying `flag`, else what does not.
std::string missing_flag(const void* p, size_t n, const std::string& flag) {
    const std::vector<Mapping> maps = read_smaps();
    const uintptr_t end = uintptr_t(p) + n;
    for (uintptr_t at = uintptr_t(p); at < end;) {
        auto m = std::find_if(maps.begin(), maps.end(),
                              [&](const Mapping& x) { return x.start <= at && at < x.end; });
        std::ostringstream why;
        if (m == maps.end()) {
            why << "0x" << std::hex << at << " is not mapped";
            return why.str();
        }
        if (std::find(m->flags.begin(), m->flags.end(), flag) == m->flags.end()) {
            why << "0x" << std::hex << m->start << "-0x" << m->end << " lacks VmFlags " << flag << ":";
            for (const auto& f : m->flags) why << " " << f;
            return why.str();
        }
        at = m->end;
    }
    return "";
}

// Pages of [p, p + n) still mapped. msync and no heap use, so that nothing can be mapped there
// between the free and the look.
int pages_still_mapped(const void* p, size_t n) {
    int mapped = 0;
    for (size_t off = 0; off < n; off += page_size()) {
        void* page = static_cast<char*>(const_cast<void*>(p)) + off;
        if (::msync(page, page_size(), MS_ASYNC) == 0 || errno != ENOMEM) ++mapped;
    }
    return mapped;
}

size_t nonzero_bytes(const unsigned char* p, size_t n) {
    return size_t(std::count_if(p, p + n, [](unsigned char c) { return c != 0; }));
}

// Whether this process can lock `n` bytes: root or a memory lock limit that large, and an mlock
// that does lock (the address sanitizer's answers success and locks nothing).
bool can_lock(size_t n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    const bool locked = ::mlock(p, n) == 0 && missing_flag(p, n, "lo").empty();
    ::munmap(p, n);
    return locked;
}

const size_t kSizes[] = {1, 100, 4095, 4096, 4097, 3 * 4096 + 5, 64 * 1024};

// Two views of one memfd: what free_secret_pages does to the pages through one, the other shows
// after the first is gone.
TEST(SecretPages, FreeingWipesEveryByteSeenThroughAnotherView) {
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        const size_t size = pages_for(n);
        const int fd = ::memfd_create("qv-secret-test", MFD_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "memfd_create failed: " << std::strerror(errno);
        ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
        void* freed = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void* other = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(freed, MAP_FAILED);
        ASSERT_NE(other, MAP_FAILED);
        auto* secret = static_cast<unsigned char*>(freed);
        for (size_t i = 0; i < n; ++i) secret[i] = static_cast<unsigned char>(1 + i % 255);
        const auto* seen = static_cast<const unsigned char*>(other);
        ASSERT_EQ(nonzero_bytes(seen, n), n) << "the two views do not share their pages";

        free_secret_pages(freed, n);
        EXPECT_EQ(pages_still_mapped(freed, size), 0);
        EXPECT_EQ(nonzero_bytes(seen, n), 0u) << "the secret outlived free_secret_pages";
        ::munmap(other, size);
    }
}

TEST(SecretPages, AreLeftOutOfCoreDumpsLockedWhereAllowedAndReturnedWhole) {
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        const size_t size = pages_for(n);
        void* p = allocate_secret_pages(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(uintptr_t(p) % page_size(), 0u);
        std::memset(p, 0xa5, n);
        EXPECT_EQ(missing_flag(p, size, "dd"), "");
        if (can_lock(size))
            EXPECT_EQ(missing_flag(p, size, "lo"), "");
        else
            std::cout << "not checked: locking " << size
                      << " bytes (a memory lock limit too small, or a sanitizer's mlock)\n";
        free_secret_pages(p, n);
        EXPECT_EQ(pages_still_mapped(p, size), 0);
    }
}

// The allocator counts elements, the pages count bytes: 8-byte elements over several pages.
TEST(SecretAllocator, ElementsLiveInSecretPagesThatGoBackWhole) {
    struct Case {
        size_t elements;
    } const kCases[] = {{1}, {512}, {513}, {2000}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.elements);
        const void* data = nullptr;
        const size_t bytes = c.elements * sizeof(uint64_t);
        {
            std::vector<uint64_t, SecretAllocator<uint64_t>> values;
            values.reserve(c.elements);
            data = values.data();
            ASSERT_GE(values.capacity(), c.elements);
            ASSERT_EQ(missing_flag(data, bytes, "dd"), "");  // else the writes below may land outside
            values.assign(c.elements, 0x1122334455667788ull);
            EXPECT_EQ(values.back(), 0x1122334455667788ull);
        }
        EXPECT_EQ(pages_still_mapped(data, pages_for(bytes)), 0);
    }
    SecretBytes key(32, 0x42);
    EXPECT_EQ(missing_flag(key.data(), key.size(), "dd"), "");
}

template <class Buffer>
void check_growth(const char* what, size_t capacity, size_t held, size_t appended) {
    SCOPED_TRACE(std::string(what) + " holding " + std::to_string(held) + " of " + std::to_string(capacity) +
                 ", appending " + std::to_string(appended));
    Buffer buffer;
    buffer.reserve(capacity);
    const size_t old_capacity = buffer.capacity();
    ASSERT_LE(old_capacity, FreedBlockWatch{}.bytes.size());
    // Bytes past the end were part of it too (a reader that consumed them): they go as well.
    for (size_t i = 0; i < old_capacity; ++i)
        buffer.push_back(static_cast<typename Buffer::value_type>('A' + i % 26));
    buffer.resize(held);
    ASSERT_EQ(buffer.capacity(), old_capacity);
    Buffer more;
    for (size_t i = 0; i < appended; ++i)
        more.push_back(static_cast<typename Buffer::value_type>('a' + i % 26));
    Buffer want = buffer;
    want.insert(want.end(), more.begin(), more.end());

    const void* old_block = buffer.data();
    FreedBlockWatch seen;
    seen.address = old_block;
    seen.size = old_capacity;
    watch = &seen;
    if constexpr (std::is_same_v<Buffer, std::string>)
        append_wiping_old(buffer, std::string_view(more));
    else
        append_wiping_old(buffer, std::span<const uint8_t>(more));
    watch = nullptr;

    EXPECT_EQ(buffer, want);
    const bool grows = held + appended > old_capacity;
    if (!grows) {
        EXPECT_EQ(static_cast<const void*>(buffer.data()), old_block) << "moved although it fitted";
        EXPECT_FALSE(seen.freed);
        return;
    }
    ASSERT_TRUE(seen.freed) << "the old buffer was not freed";
    EXPECT_EQ(nonzero_bytes(seen.bytes.data(), old_capacity), 0u) << "the old buffer went back unwiped";
}

TEST(AppendWipingOld, TheBufferLeftBehindIsWipedBeforeItIsFreed) {
    struct Case {
        size_t capacity, held, appended;
    } const kCases[] = {
        {64, 10, 54},    // fits exactly
        {64, 64, 1},     // one byte too many
        {64, 60, 1000},  // more than doubling
        {200, 100, 0},   // nothing to append
        {200, 199, 2},
    };
    for (const Case& c : kCases) {
        check_growth<std::vector<uint8_t>>("a vector", c.capacity, c.held, c.appended);
        check_growth<std::string>("a string", c.capacity, c.held, c.appended);
    }
}

// The agent token's home: each copy in pages a core dump leaves out, and clear() wipes the bytes
// at once (the pages stay with the string, so they are read soundly afterwards).
TEST(SecretString, EveryCopyInSecretPagesAndClearWipesAtOnce) {
    // Shorter and longer than a std::string keeps inline, the token's usual length, and a page.
    const std::string kTexts[] = {"t", "pc-token-4f1a", std::string(40, 'k'), std::string(5000, 'p')};
    for (const std::string& text : kTexts) {
        SCOPED_TRACE(text.size());
        SecretString token(text);
        EXPECT_EQ(token, text);
        EXPECT_EQ(missing_flag(token.view().data(), token.size(), "dd"), "");
        SecretString copy = token;
        EXPECT_EQ(copy, text);
        EXPECT_NE(static_cast<const void*>(copy.view().data()),
                  static_cast<const void*>(token.view().data()));
        EXPECT_EQ(missing_flag(copy.view().data(), copy.size(), "dd"), "");
        SecretString assigned;
        assigned = std::string_view(text);
        EXPECT_EQ(missing_flag(assigned.view().data(), assigned.size(), "dd"), "");

        const auto* held = reinterpret_cast<const unsigned char*>(token.view().data());
        token.clear();
        EXPECT_TRUE(token.empty());
        EXPECT_EQ(nonzero_bytes(held, text.size()), 0u) << "clear() left the token in its pages";

        SecretString moved = std::move(copy);
        EXPECT_EQ(moved, text);
        EXPECT_TRUE(copy.empty());  // what a move leaves behind holds nothing
    }
}

}  // namespace
}  // namespace qv
