// Clearing the vector registers: text put into every register the routine covers is gone after
// it, on the processor this runs on; the same text stays when a plain call comes between.
#include "core/vector_registers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace qv {
namespace {

#if defined(__x86_64__)

constexpr size_t kMaxBytes = 16 * 64;
using Bytes = std::array<uint8_t, kMaxBytes>;

// Naked, so that nothing but these lines runs: a compiled function that touches ymm or zmm
// registers gets a vzeroupper before its return, which would clear the upper halves before the
// call under test. The buffer comes in %rdi, one slot per register.
#define QV_EACH(list, line) ".irp i," list "\n\t" line "\n\t.endr\n\tret"
#define QV_LOW "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"
#define QV_HIGH "16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31"

__attribute__((naked)) void fill_xmm(const uint8_t*) { asm(QV_EACH(QV_LOW, "movdqu \\i*16(%rdi), %xmm\\i")); }
__attribute__((naked)) void dump_xmm(uint8_t*) { asm(QV_EACH(QV_LOW, "movdqu %xmm\\i, \\i*16(%rdi)")); }
__attribute__((naked)) void fill_ymm(const uint8_t*) {
    asm(QV_EACH(QV_LOW, "vmovdqu \\i*32(%rdi), %ymm\\i"));
}
__attribute__((naked)) void dump_ymm(uint8_t*) { asm(QV_EACH(QV_LOW, "vmovdqu %ymm\\i, \\i*32(%rdi)")); }
__attribute__((naked)) void fill_zmm_low(const uint8_t*) {
    asm(QV_EACH(QV_LOW, "vmovdqu64 \\i*64(%rdi), %zmm\\i"));
}
__attribute__((naked)) void dump_zmm_low(uint8_t*) {
    asm(QV_EACH(QV_LOW, "vmovdqu64 %zmm\\i, \\i*64(%rdi)"));
}
__attribute__((naked)) void fill_zmm_high(const uint8_t*) {
    asm(QV_EACH(QV_HIGH, "vmovdqu64 (\\i-16)*64(%rdi), %zmm\\i"));
}
__attribute__((naked)) void dump_zmm_high(uint8_t*) {
    asm(QV_EACH(QV_HIGH, "vmovdqu64 %zmm\\i, (\\i-16)*64(%rdi)"));
}

// A call that does nothing to any register: what the registers keep across an ordinary call.
__attribute__((noinline)) void plain_call() { asm volatile("" ::: "memory"); }

struct RegisterGroup {
    const char* name;
    VectorRegisterSet needs;
    size_t bytes;
    void (*fill)(const uint8_t*);
    void (*dump)(uint8_t*);
};

const RegisterGroup kGroups[] = {
    {"xmm0-15", VectorRegisterSet::Sse, 16 * 16, fill_xmm, dump_xmm},
    {"ymm0-15", VectorRegisterSet::Avx, 16 * 32, fill_ymm, dump_ymm},
    {"zmm0-15", VectorRegisterSet::Avx512, 16 * 64, fill_zmm_low, dump_zmm_low},
    {"zmm16-31", VectorRegisterSet::Avx512, 16 * 64, fill_zmm_high, dump_zmm_high},
};

// Fill, call, read back: nothing else runs between the three.
__attribute__((noinline)) Bytes registers_after(const RegisterGroup& group, const Bytes& text,
                                                void (*call)()) {
    Bytes out{};
    group.fill(text.data());
    call();
    group.dump(out.data());
    return out;
}

std::string shown(VectorRegisterSet set) {
    switch (set) {
        case VectorRegisterSet::None:
            return "none";
        case VectorRegisterSet::Sse:
            return "SSE";
        case VectorRegisterSet::Avx:
            return "AVX";
        case VectorRegisterSet::Avx512:
            return "AVX-512";
    }
    return "?";
}

TEST(VectorRegisters, TextInEveryCoveredRegisterIsGoneAfterTheClear) {
    const VectorRegisterSet here = vector_register_set();
    std::cout << "vector registers on this processor: " << shown(here) << "\n";
    Bytes text{};
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("uDQ5q82yKey+Text/"[i % 17] + i / 17);
    const Bytes zeros{};
    int checked = 0;
    for (const RegisterGroup& g : kGroups) {
        SCOPED_TRACE(g.name);
        if (here < g.needs) {
            std::cout << g.name << ": not on this processor, not checked\n";
            continue;
        }
        const auto first = [&](const Bytes& b) {
            return std::vector<uint8_t>(b.begin(), b.begin() + long(g.bytes));
        };
        EXPECT_EQ(first(registers_after(g, text, plain_call)), first(text)) << "an ordinary call keeps them";
        EXPECT_EQ(first(registers_after(g, text, clear_vector_registers)), first(zeros));
        ++checked;
    }
    EXPECT_GE(checked, 1);
}

TEST(VectorRegisters, TheSetMatchesWhatTheProcessorSays) {
    // __builtin_cpu_supports reads the same cpuid bits and the same XCR0 state through the
    // compiler's runtime: a second opinion on the detection.
    VectorRegisterSet expected = VectorRegisterSet::Sse;
    if (__builtin_cpu_supports("avx")) expected = VectorRegisterSet::Avx;
    if (__builtin_cpu_supports("avx512f")) expected = VectorRegisterSet::Avx512;
    EXPECT_EQ(shown(vector_register_set()), shown(expected));
}

#else

TEST(VectorRegisters, TextInEveryCoveredRegisterIsGoneAfterTheClear) {
    GTEST_SKIP() << "vector registers are cleared on x86-64 only";
}

#endif

}  // namespace
}  // namespace qv
