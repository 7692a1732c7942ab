#include "core/vector_registers.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qv {
namespace {

#if defined(__x86_64__)

// XCR0: the state components the kernel saves and restores for every thread.
constexpr uint32_t kXcr0SseAvx = 0x6;       // XMM and the upper halves of ymm0-15
constexpr uint32_t kXcr0Avx512 = 0x7 << 5;  // opmask, upper halves of zmm0-15, zmm16-31

uint32_t xcr0_low() {
    uint32_t low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return low;
}

VectorRegisterSet detect_vector_register_set() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return VectorRegisterSet::Sse;
    if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX)) return VectorRegisterSet::Sse;
    const uint32_t xcr0 = xcr0_low();
    if ((xcr0 & kXcr0SseAvx) != kXcr0SseAvx) return VectorRegisterSet::Sse;
    const bool avx512f = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_AVX512F);
    if (avx512f && (xcr0 & kXcr0Avx512) == kXcr0Avx512) return VectorRegisterSet::Avx512;
    return VectorRegisterSet::Avx;
}

// An EVEX write of a register zeroes all of it; vzeroall leaves zmm16-31 alone.
__attribute__((target("avx512f"))) void clear_zmm16_to_31() {
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
        "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
        "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
        "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
        "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\t"
        "vpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\t"
        "vpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\t"
        "vpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\t"
        "vpxord %%zmm31, %%zmm31, %%zmm31" ::
            : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
              "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// All of ymm0-15, and of zmm0-15 where they exist.
__attribute__((target("avx"))) void clear_ymm0_to_15() {
    asm volatile("vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                       "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

void clear_xmm0_to_15() {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\t"
        "pxor %%xmm1, %%xmm1\n\t"
        "pxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\t"
        "pxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\t"
        "pxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\t"
        "pxor %%xmm10, %%xmm10\n\t"
        "pxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\t"
        "pxor %%xmm13, %%xmm13\n\t"
        "pxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
              "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

#endif

}  // namespace

VectorRegisterSet vector_register_set() {
#if defined(__x86_64__)
    // A property of the machine, the same for every thread and the whole run.
    static const VectorRegisterSet set = detect_vector_register_set();
    return set;
#else
    return VectorRegisterSet::None;
#endif
}

void clear_vector_registers() {
#if defined(__x86_64__)
    switch (vector_register_set()) {
        case VectorRegisterSet::Avx512:
            clear_zmm16_to_31();
            clear_ymm0_to_15();
            break;
        case VectorRegisterSet::Avx:
            clear_ymm0_to_15();
            break;
        case VectorRegisterSet::Sse:
        case VectorRegisterSet::None:
            clear_xmm0_to_15();
            break;
    }
#endif
}

}  // namespace qv
