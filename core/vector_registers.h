#pragma once
// Clearing the vector registers of the calling thread. glibc's string functions copy and search
// through xmm/ymm/zmm registers; the AVX-512 ones use zmm16-31 and nothing clears those
// afterwards, so the last text a thread copied stays in them until the thread copies more. A
// thread that sleeps there has them saved into its register state, which a core dump or a
// debugger shows (NT_X86_XSTATE). Code that handles key text calls clear_vector_registers()
// once it is done; it costs a few nanoseconds.
namespace qv {

// The registers the calling thread may hold text in, by what the processor and the kernel offer.
enum class VectorRegisterSet {
    None,    // not x86-64: nothing is cleared
    Sse,     // xmm0-15
    Avx,     // ymm0-15 (vzeroall)
    Avx512,  // zmm0-31
};

// Found once by cpuid and xgetbv (an AVX state the kernel does not save counts as absent).
VectorRegisterSet vector_register_set();

// Zeroes every vector register of vector_register_set() on the calling thread. All of them are
// call-clobbered in the x86-64 calling convention, so no caller holds a value there.
void clear_vector_registers();

}  // namespace qv
