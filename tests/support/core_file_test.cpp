// The core reader on a real core: gcore of a child that holds known bytes in memory and in its
// registers, and the child's registers read through ptrace. The searches must name the segment of
// the one and the thread, note and register of the other; a file that is not a whole core is
// refused with the reason.
#include "tests/support/core_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/test_env.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

#if defined(__x86_64__)

#define QV_TEXT(x) #x
#define QV_NUMBER(x) QV_TEXT(x)

// Loads 16 bytes at %rdi into xmm0 and, when %rsi is not null, 64 bytes at %rsi into zmm19, then
// waits for signals for ever; each wake-up loads them again. Naked: nothing else touches them.
[[noreturn]] __attribute__((naked, target("avx512f"))) void hold_in_registers(const char*, const char*) {
    asm("1:\n\t"
        "movdqu (%rdi), %xmm0\n\t"
        "test %rsi, %rsi\n\t"
        "jz 2f\n\t"
        "vmovdqu64 (%rsi), %zmm19\n\t"
        "2:\n\t"
        "mov $" QV_NUMBER(__NR_pause) ", %eax\n\t"
        "syscall\n\t"
        "jmp 1b");
}

std::string random_text(size_t n) {
    std::random_device seed;
    std::string out(n, '\0');
    for (char& c : out) c = char('A' + seed() % 26);
    return out;
}

// A forked child, killed and reaped with the test.
struct HeldChild {
    pid_t pid = -1;
    ~HeldChild() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

bool has_line(const std::vector<std::string>& lines, const std::string& prefix, const std::string& suffix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(prefix, 0) == 0 && l.size() >= suffix.size() &&
               l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n  " + l;
    return out.empty() ? " nowhere" : out;
}

TEST(CoreFile, NamesTheSegmentOfMemoryAndTheThreadNoteAndRegisterOfRegisters) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a core of a sanitizer build spans the memory its runtime reserves: not taken";
#endif
    if (!program_exists("gcore")) GTEST_SKIP() << "needs gcore (gdb)";
    const bool avx512 = __builtin_cpu_supports("avx512f");
    const std::string in_memory = random_text(24), in_xmm = random_text(16), in_zmm = random_text(64);
    HeldChild child;
    child.pid = ::fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) hold_in_registers(in_xmm.data(), avx512 ? in_zmm.data() : nullptr);

    const std::string thread = "thread " + std::to_string(child.pid) + " ";
    ThreadRegisters live;
    if (const std::string why = live.read(child.pid); why.find(std::strerror(EPERM)) != std::string::npos)
        GTEST_SKIP() << "ptrace is not allowed here: " << why;
    ASSERT_TRUE(wait_until([&] { return live.read(child.pid).empty() && !live.find(in_xmm).empty(); }, 10s))
        << live.read(child.pid);
    ASSERT_EQ(live.notes().size(), 1u);
    EXPECT_TRUE(has_line(live.find(in_xmm), thread + "NT_X86_XSTATE offset 160 of ", "(xmm0)"))
        << joined(live.find(in_xmm));
    if (avx512) {
        EXPECT_TRUE(has_line(live.find(in_zmm), thread + "NT_X86_XSTATE offset ", "(zmm19)"))
            << joined(live.find(in_zmm));
    }
    EXPECT_TRUE(live.find(in_memory).empty()) << joined(live.find(in_memory));

    TempDir dir;
    ChildProcess gcore;
    ASSERT_TRUE(gcore.start({"gcore", "-o", dir.file("core"), std::to_string(child.pid)}, {},
                            dir.file("gcore.out"), dir.file("gcore.err")));
    ASSERT_EQ(gcore.wait_exit(120s), 0) << read_file(dir.file("gcore.err"));
    CoreFile core;
    const std::string path = dir.file("core." + std::to_string(child.pid));
    ASSERT_EQ(core.load(path), "");

    EXPECT_EQ(core.threads(), std::vector<long>{long(child.pid)});
    char address[32];
    std::snprintf(address, sizeof address, "0x%llx ",
                  static_cast<unsigned long long>(uintptr_t(in_memory.data())));
    const auto memory = core.find_in_memory(in_memory);
    EXPECT_TRUE(has_line(memory, address, ")")) << "memory:" << joined(memory);
    EXPECT_TRUE(core.find_in_notes(in_memory).empty()) << joined(core.find_in_notes(in_memory));
    // The legacy area is where every writer puts it (the AVX-512 part of gdb 13's note is not
    // on every processor: see the header).
    const auto xmm = core.find_in_notes(in_xmm);
    EXPECT_TRUE(has_line(xmm, thread + "NT_FPREGSET offset 160 of 512", "(xmm0)")) << joined(xmm);
    EXPECT_TRUE(has_line(xmm, thread + "NT_X86_XSTATE offset 160 of ", "(xmm0)")) << joined(xmm);

    // Not a whole core: refused, with the reason.
    const std::string whole = read_file(path);
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const Case kCases[] = {
        {"empty", "", "is not an ELF file"},
        {"text", "a core of nothing\n", "is not an ELF file"},
        {"an ELF file that is no core", read_file("/proc/self/exe").substr(0, 4096),
         "is not a 64-bit x86-64 core"},
        {"cut after the first page", whole.substr(0, 4096), "lies outside the file"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string bad = dir.file("bad");
        std::ofstream(bad, std::ios::trunc | std::ios::binary) << c.bytes;
        CoreFile refused;
        EXPECT_NE(refused.load(bad).find(c.reason), std::string::npos) << refused.load(bad);
        EXPECT_TRUE(refused.memory().empty());
    }
}

TEST(CoreFile, NamesTheRegistersOfEachNote) {
    struct Case {
        uint32_t type;
        size_t offset;
        const char* name;
    };
    const Case kCases[] = {
        {1 /* NT_PRSTATUS */, 112, "r15"},
        {1, 112 + 19 * 8 + 7, "rsp"},
        {1, 40, ""},
        {2 /* NT_FPREGSET */, 160, "xmm0"},
        {2, 160 + 15 * 16 + 15, "xmm15"},
        {2, 32 + 7 * 16, "st7"},
        {2, 24, ""},
        {0x202 /* NT_X86_XSTATE */, 175, "xmm0"},
        {0x202, 520, ""},
        {6 /* NT_AUXV */, 160, ""},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(register_at(c.type, c.offset), c.name) << "note type " << c.type << " offset " << c.offset;
    if (__builtin_cpu_supports("avx")) {
        EXPECT_EQ(register_at(0x202, 576 + 2 * 16), "upper half of ymm2");
    }
}

#endif

}  // namespace
}  // namespace qv::test
