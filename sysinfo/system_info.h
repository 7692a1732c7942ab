#pragma once
// What kind of PC this is (for the platform registration) and how busy it is (for every
// heartbeat), read from Linux pseudo-files. Every path is taken below `root`: "" reads the real
// /proc, /sys and /etc; tests pass a fixture tree. Nothing here fails: missing files give "", 0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct SystemInfo {
    std::string cpu_model;
    std::string os_version;
    std::string gpu_model;     // NVIDIA model name, or "<DRM driver> GPU"
    uint32_t gpu_vram_mb = 0;  // no probe exists: always 0
    uint32_t ram_mb = 0;
};

// Once at start-up in platform mode; logs one "sysinfo:" line.
SystemInfo detect_system_info(const std::string& root = "");

// An NVIDIA display device (PCI vendor 0x10de, class 0x03xxxx) that no driver or nouveau drives:
// NVIDIA's own driver is missing, so NVENC cannot run. One handed to a virtual machine
// (vfio-pci) or driven by NVIDIA's driver is not.
bool nvidia_card_without_its_driver(const std::string& root = "");

// CPU load in percent since the previous call (since boot on the first one), process-wide.
float cpu_usage_pct(const std::string& root = "");

// MemAvailable in MiB, with fractions; 0.0 when unknown.
double ram_free_mb(const std::string& root = "");

// The counters behind cpu_usage_pct, for callers (and tests) that want their own.
class CpuLoadMeter {
public:
    float sample(const std::string& root = "");
    // One first line of /proc/stat ("cpu  user nice system idle iowait irq softirq steal").
    float sample_line(std::string_view line);

private:
    uint64_t prev_idle_ = 0;
    uint64_t prev_total_ = 0;
};

namespace sysinfo {

// The first line of /proc/stat ("cpu  user nice system idle iowait irq softirq steal") in clock
// ticks: all eight counters, the idle ones (idle, iowait), and what a hypervisor took (steal).
struct CpuTimes {
    uint64_t total = 0;
    uint64_t idle = 0;
    uint64_t steal = 0;
};
// Missing counters count as 0; nothing when the line is not the "cpu " line.
std::optional<CpuTimes> cpu_times(std::string_view line);

// Strips spaces, tabs, CR and LF at both ends.
std::string trim(std::string_view text);
// Text after the first ':' of the first line that begins with `key` (and holds a ':'), trimmed.
std::optional<std::string> colon_field(std::string_view text, std::string_view key);
// PRETTY_NAME of an os-release text, without one pair of enclosing double quotes.
std::optional<std::string> pretty_name(std::string_view os_release);
// The number after `key` (such as "MemTotal:") on the first line that begins with it, in kB.
std::optional<uint64_t> meminfo_kb(std::string_view meminfo, std::string_view key);

}  // namespace sysinfo
}  // namespace qv
