#pragma once
// What a core of an x86-64 Linux process holds, read to be searched. CoreFile reads an ELF core
// file (as gdb's gcore or the kernel writes it): its memory (the PT_LOAD segments) apart from its
// notes, where each thread's registers are (NT_PRSTATUS for the general ones, NT_FPREGSET and
// NT_X86_XSTATE for the vector ones); a thread's notes follow its NT_PRSTATUS, so each note is
// named by that note's pid. ThreadRegisters reads the vector registers of a running process's
// threads as the kernel saved them: gdb 13 takes NT_X86_XSTATE to be laid out as on Intel's
// processors, whereas AMD's leave out the MPX part and put the AVX-512 state 256 bytes earlier,
// so on those its notes lose AVX-512 registers (a value put in zmm19 alone is not in them).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

class CoreFile {
public:
    struct Segment {
        uint64_t address = 0;  // where the bytes were in the process
        std::string_view bytes;
    };
    struct Note {
        uint32_t type = 0;
        std::string owner;  // "CORE", "LINUX"
        long thread = 0;    // pid of the NT_PRSTATUS before it; 0 for the process's own notes
        std::string_view bytes;
    };

    // Empty when the file was read, else what is wrong with it.
    std::string load(const std::string& path);

    const std::vector<Segment>& memory() const { return memory_; }
    const std::vector<Note>& notes() const { return notes_; }
    // The pid of every NT_PRSTATUS note, in file order.
    std::vector<long> threads() const;
    size_t file_size() const { return data_.size(); }

    // Every place `needle` occurs, one line each: "0x7f5c2a3d1010 (segment 0x7f5c2a200000, 2 MiB)".
    std::vector<std::string> find_in_memory(std::string_view needle) const;
    // "thread 4242 NT_X86_XSTATE offset 1896 of 2688 (zmm23)".
    std::vector<std::string> find_in_notes(std::string_view needle) const;
    // File offsets of occurrences that neither search above names (headers, padding).
    std::vector<size_t> find_elsewhere(std::string_view needle) const;

private:
    std::string data_;
    std::vector<Segment> memory_;
    std::vector<Note> notes_;
};

// The NT_X86_XSTATE register set of every thread of `pid`, read through ptrace (each thread is
// stopped for the moment it takes, then let go). Needs the right to trace it (root).
class ThreadRegisters {
public:
    ThreadRegisters() = default;
    ThreadRegisters(const ThreadRegisters&) = delete;
    ThreadRegisters& operator=(const ThreadRegisters&) = delete;

    // Empty when every thread was read, else why not.
    std::string read(pid_t pid);
    const std::vector<CoreFile::Note>& notes() const { return notes_; }
    // "thread 4242 NT_X86_XSTATE offset 1896 of 2432 (zmm23)".
    std::vector<std::string> find(std::string_view needle) const;

private:
    std::deque<std::string> bytes_;  // what notes_ point into
    std::vector<CoreFile::Note> notes_;
};

// "NT_X86_XSTATE", "NT_PRSTATUS" ...; "note type 0x..." for others.
std::string note_type_name(uint32_t type);

// The register that byte `offset` of a note of `type` belongs to, e.g. "zmm19", "xmm3",
// "upper half of ymm2", "rsp" (of NT_PRSTATUS as a core holds it); "" when the offset holds no
// register. The offsets of the extended state are the ones this processor gives (cpuid leaf 0xD),
// as the kernel lays the state out.
std::string register_at(uint32_t note_type, size_t offset);

}  // namespace qv::test
