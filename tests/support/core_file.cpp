#include "tests/support/core_file.h"

#include <dirent.h>
#include <elf.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/support/test_env.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qv::test {
namespace {

template <class T>
bool read_at(const std::string& data, uint64_t offset, T& out) {
    if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, data.data() + offset, sizeof(T));
    return true;
}

bool span_of(const std::string& data, uint64_t offset, uint64_t size, std::string_view& out) {
    if (offset > data.size() || data.size() - offset < size) return false;
    out = std::string_view(data).substr(offset, size);
    return true;
}

std::vector<size_t> offsets_of(std::string_view haystack, std::string_view needle) {
    std::vector<size_t> out;
    if (needle.empty()) return out;
    for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1))
        out.push_back(at);
    return out;
}

std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string size_text(size_t bytes) {
    if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10)) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

uint64_t note_aligned(uint64_t n, uint64_t align) { return (n + align - 1) / align * align; }

// Where an XSAVE state component lies in the standard (non-compacted) layout the kernel uses for
// NT_X86_XSTATE; size 0 when the processor does not say.
struct Component {
    uint32_t offset = 0, size = 0;
};
Component xstate_component(unsigned index) {
    Component c;
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(0xD, index, &eax, &ebx, &ecx, &edx)) c = {ebx, eax};
#else
    (void)index;
#endif
    return c;
}

// The 512-byte FXSAVE image at the start of NT_FPREGSET and of NT_X86_XSTATE.
std::string fxsave_register_at(size_t offset) {
    if (offset >= 32 && offset < 160) return "st" + std::to_string((offset - 32) / 16);
    if (offset >= 160 && offset < 416) return "xmm" + std::to_string((offset - 160) / 16);
    return "";
}

std::string xstate_register_at(size_t offset) {
    if (offset < 512) return fxsave_register_at(offset);
    struct Named {
        unsigned index;
        uint32_t stride;
        int first;
        const char* prefix;
    };
    static constexpr Named kNamed[] = {
        {2, 16, 0, "upper half of ymm"},
        {5, 8, 0, "k"},
        {6, 32, 0, "upper half of zmm"},
        {7, 64, 16, "zmm"},
    };
    for (const Named& n : kNamed) {
        const Component c = xstate_component(n.index);
        if (c.size == 0 || offset < c.offset || offset >= size_t(c.offset) + c.size) continue;
        return n.prefix + std::to_string(n.first + int((offset - c.offset) / n.stride));
    }
    return "";
}

std::string general_register_at(size_t offset) {
    static constexpr const char* kNames[] = {"r15",     "r14",      "r13", "r12", "rbp",    "rbx", "r11",
                                             "r10",     "r9",       "r8",  "rax", "rcx",    "rdx", "rsi",
                                             "rdi",     "orig_rax", "rip", "cs",  "eflags", "rsp", "ss",
                                             "fs_base", "gs_base",  "ds",  "es",  "fs",     "gs"};
    static_assert(sizeof(kNames) / sizeof(kNames[0]) * 8 == sizeof(elf_gregset_t));
    const size_t first = offsetof(struct elf_prstatus, pr_reg);
    if (offset < first || offset >= first + sizeof(elf_gregset_t)) return "";
    return kNames[(offset - first) / 8];
}

std::vector<std::string> find_in(const std::vector<CoreFile::Note>& notes, std::string_view needle) {
    std::vector<std::string> out;
    for (const CoreFile::Note& n : notes) {
        for (size_t at : offsets_of(n.bytes, needle)) {
            std::string where =
                n.thread ? "thread " + std::to_string(n.thread) + " " : std::string("process ");
            where += note_type_name(n.type) + " offset " + std::to_string(at) + " of " +
                     std::to_string(n.bytes.size());
            if (std::string reg = register_at(n.type, at); !reg.empty()) where += " (" + reg + ")";
            out.push_back(where);
        }
    }
    return out;
}

// The thread ids of a process, from /proc.
std::vector<pid_t> tasks_of(pid_t pid) {
    std::vector<pid_t> out;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            out.push_back(pid_t(std::atol(entry->d_name)));
    ::closedir(dir);
    return out;
}

std::string errno_text(const std::string& what, pid_t tid) {
    return what + " of thread " + std::to_string(tid) + ": " + std::strerror(errno);
}

}  // namespace

std::string note_type_name(uint32_t type) {
    switch (type) {
        case NT_PRSTATUS:
            return "NT_PRSTATUS";
        case NT_FPREGSET:
            return "NT_FPREGSET";
        case NT_PRPSINFO:
            return "NT_PRPSINFO";
        case NT_AUXV:
            return "NT_AUXV";
        case NT_SIGINFO:
            return "NT_SIGINFO";
        case NT_FILE:
            return "NT_FILE";
        case NT_X86_XSTATE:
            return "NT_X86_XSTATE";
        case 0xff000000:
            return "NT_GDB_TDESC";  // gdb's target description
        default:
            return "note type " + hex(type);
    }
}

std::string register_at(uint32_t note_type, size_t offset) {
    switch (note_type) {
        case NT_PRSTATUS:
            return general_register_at(offset);
        case NT_FPREGSET:
            return fxsave_register_at(offset);
        case NT_X86_XSTATE:
            return xstate_register_at(offset);
        default:
            return "";
    }
}

std::string CoreFile::load(const std::string& path) {
    data_ = read_file(path);
    memory_.clear();
    notes_.clear();
    Elf64_Ehdr header{};
    if (!read_at(data_, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return path + " is not an ELF file (" + std::to_string(data_.size()) + " bytes)";
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_type != ET_CORE || header.e_machine != EM_X86_64)
        return path + " is not a 64-bit x86-64 core file";
    uint64_t count = header.e_phnum;
    if (count == PN_XNUM) {  // the real count is in the first section header
        Elf64_Shdr first{};
        if (!read_at(data_, header.e_shoff, first)) return "no section header for the segment count";
        count = first.sh_info;
    }
    long thread = 0;
    for (uint64_t i = 0; i < count; ++i) {
        Elf64_Phdr ph{};
        if (!read_at(data_, header.e_phoff + i * header.e_phentsize, ph))
            return "program header " + std::to_string(i) + " lies outside the file";
        std::string_view bytes;
        if (!span_of(data_, ph.p_offset, ph.p_filesz, bytes))
            return "segment " + std::to_string(i) + " lies outside the file";
        if (ph.p_type == PT_LOAD) {
            memory_.push_back({ph.p_vaddr, bytes});
            continue;
        }
        if (ph.p_type != PT_NOTE) continue;
        const uint64_t align = ph.p_align == 8 ? 8 : 4;
        for (uint64_t at = 0; at < bytes.size();) {
            Elf64_Nhdr nh{};
            if (bytes.size() - at < sizeof nh) return "a note header is cut off at " + std::to_string(at);
            std::memcpy(&nh, bytes.data() + at, sizeof nh);
            const uint64_t name_at = at + sizeof nh;
            const uint64_t desc_at = name_at + note_aligned(nh.n_namesz, align);
            const uint64_t end = desc_at + note_aligned(nh.n_descsz, align);
            if (desc_at + nh.n_descsz > bytes.size()) return "a note runs past its segment";
            Note note;
            note.type = nh.n_type;
            note.owner = std::string(bytes.substr(name_at, nh.n_namesz ? nh.n_namesz - 1 : 0));
            note.bytes = bytes.substr(desc_at, nh.n_descsz);
            if (note.type == NT_PRSTATUS && note.owner == "CORE") {
                struct elf_prstatus status {};
                if (note.bytes.size() < sizeof status) return "an NT_PRSTATUS note is too short";
                std::memcpy(&status, note.bytes.data(), sizeof status);
                thread = status.pr_pid;
            }
            note.thread =
                note.type == NT_PRPSINFO || note.type == NT_AUXV || note.type == NT_FILE ? 0 : thread;
            notes_.push_back(std::move(note));
            at = end;
        }
    }
    if (memory_.empty()) return path + " holds no memory (no PT_LOAD segment)";
    return "";
}

std::vector<long> CoreFile::threads() const {
    std::vector<long> out;
    for (const Note& n : notes_)
        if (n.type == NT_PRSTATUS && n.owner == "CORE") out.push_back(n.thread);
    return out;
}

std::vector<std::string> CoreFile::find_in_memory(std::string_view needle) const {
    std::vector<std::string> out;
    for (const Segment& s : memory_)
        for (size_t at : offsets_of(s.bytes, needle))
            out.push_back(hex(s.address + at) + " (segment " + hex(s.address) + ", " +
                          size_text(s.bytes.size()) + ")");
    return out;
}

std::vector<std::string> CoreFile::find_in_notes(std::string_view needle) const {
    return find_in(notes_, needle);
}

std::vector<size_t> CoreFile::find_elsewhere(std::string_view needle) const {
    auto inside = [&](size_t at) {
        const char* p = data_.data() + at;
        auto within = [&](std::string_view b) {
            return p >= b.data() && p + needle.size() <= b.data() + b.size();
        };
        for (const Segment& s : memory_)
            if (within(s.bytes)) return true;
        for (const Note& n : notes_)
            if (within(n.bytes)) return true;
        return false;
    };
    std::vector<size_t> out;
    for (size_t at : offsets_of(data_, needle))
        if (!inside(at)) out.push_back(at);
    return out;
}

std::string ThreadRegisters::read(pid_t pid) {
    bytes_.clear();
    notes_.clear();
    const std::vector<pid_t> tasks = tasks_of(pid);
    if (tasks.empty()) return "no threads under /proc/" + std::to_string(pid) + "/task";
    for (pid_t tid : tasks) {
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return errno_text("PTRACE_SEIZE", tid);
        std::string why;
        int status = 0;
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
            why = errno_text("PTRACE_INTERRUPT", tid);
        } else if (::waitpid(tid, &status, __WALL) != tid) {
            why = errno_text("waitpid", tid);
        } else {
            std::string& state = bytes_.emplace_back(64 * 1024, '\0');
            iovec io{state.data(), state.size()};
            if (::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(uintptr_t(NT_X86_XSTATE)), &io) !=
                0) {
                why = errno_text("PTRACE_GETREGSET NT_X86_XSTATE", tid);
            } else {
                state.resize(io.iov_len);
                notes_.push_back({NT_X86_XSTATE, "LINUX", long(tid), state});
            }
        }
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        if (!why.empty()) return why;
    }
    return "";
}

std::vector<std::string> ThreadRegisters::find(std::string_view needle) const {
    return find_in(notes_, needle);
}

}  // namespace qv::test
