#include "sysinfo/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "sysinfo/text_files.h"

namespace qv {
namespace {

using sysinfo::directory_entries;
using sysinfo::for_each_line;

std::optional<std::string> read_text(const std::string& path) { return sysinfo::read_text_file(path); }

// Digits after optional blanks, as sscanf's %lu/%llu would read them.
std::optional<uint64_t> leading_number(std::string_view& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        value = value * 10 + uint64_t(text[i++] - '0');
    text.remove_prefix(i);
    return value;
}

std::string os_version(const std::string& root) {
    if (auto text = read_text(root + "/etc/os-release"))
        if (auto name = sysinfo::pretty_name(*text)) return *name;
    utsname uts{};
    if (::uname(&uts) == 0) return std::string(uts.sysname) + " " + uts.release;
    return "Linux";
}

std::string nvidia_model(const std::string& root) {
    const std::string base = root + "/proc/driver/nvidia/gpus";
    for (const auto& entry : directory_entries(base)) {
        auto text = read_text(base + "/" + entry + "/information");
        if (!text) continue;
        if (auto model = sysinfo::colon_field(*text, "Model:")) return *model;
    }
    return "";
}

std::string drm_driver_gpu(const std::string& root) {
    const std::string base = root + "/sys/class/drm";
    for (const auto& entry : directory_entries(base)) {
        // cardN only: cardN-<connector> entries are outputs, not devices.
        if (entry.rfind("card", 0) != 0 || entry.find('-') != std::string::npos) continue;
        auto text = read_text(base + "/" + entry + "/device/uevent");
        if (!text) continue;
        std::string driver;
        for_each_line(*text, [&](std::string_view line) {
            if (line.rfind("DRIVER=", 0) != 0) return false;
            driver = std::string(line.substr(7));
            return true;
        });
        if (!driver.empty()) return driver + " GPU";
    }
    return "";
}

// The last part of where a symbolic link points ("" when it is none).
std::string link_target_name(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target) return "";
    const std::string_view text(target, size_t(n));
    const size_t slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace

namespace sysinfo {

std::string trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::optional<std::string> colon_field(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    for_each_line(text, [&](std::string_view line) {
        size_t colon = line.find(':');
        if (line.substr(0, key.size()) != key || colon == std::string_view::npos) return false;
        found = trim(line.substr(colon + 1));
        return true;
    });
    return found;
}

std::optional<std::string> pretty_name(std::string_view os_release) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    std::optional<std::string> found;
    for_each_line(os_release, [&](std::string_view line) {
        if (line.substr(0, kKey.size()) != kKey) return false;
        std::string_view value = line.substr(kKey.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        found = std::string(value);
        return true;
    });
    return found;
}

std::optional<uint64_t> meminfo_kb(std::string_view meminfo, std::string_view key) {
    std::optional<uint64_t> found;
    bool seen = false;
    for_each_line(meminfo, [&](std::string_view line) {
        if (line.substr(0, key.size()) != key) return false;
        std::string_view rest = line.substr(key.size());
        found = leading_number(rest);
        seen = true;
        return true;
    });
    return seen ? found : std::nullopt;
}

std::optional<CpuTimes> cpu_times(std::string_view line) {
    if (line.substr(0, 4) != "cpu ") return std::nullopt;
    std::string_view rest = line.substr(4);
    uint64_t v[8] = {};  // user nice system idle iowait irq softirq steal; missing ones are 0
    for (auto& field : v) {
        auto n = leading_number(rest);
        if (!n) break;
        field = *n;
    }
    CpuTimes t;
    t.idle = v[3] + v[4];
    for (uint64_t field : v) t.total += field;
    t.steal = v[7];
    return t;
}

}  // namespace sysinfo

float CpuLoadMeter::sample_line(std::string_view line) {
    const std::optional<sysinfo::CpuTimes> t = sysinfo::cpu_times(line);
    if (!t) return 0.0f;
    const uint64_t d_total = t->total - prev_total_;
    const uint64_t d_idle = t->idle - prev_idle_;
    prev_idle_ = t->idle;
    prev_total_ = t->total;
    if (d_total == 0 || d_total < d_idle) return 0.0f;
    return 100.0f * float(d_total - d_idle) / float(d_total);
}

float CpuLoadMeter::sample(const std::string& root) {
    std::ifstream in(root + "/proc/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return 0.0f;
    return sample_line(line);
}

SystemInfo detect_system_info(const std::string& root) {
    SystemInfo info;
    if (auto text = read_text(root + "/proc/cpuinfo"))
        info.cpu_model = sysinfo::colon_field(*text, "model name").value_or("");
    info.os_version = os_version(root);
    info.gpu_model = nvidia_model(root);
    if (info.gpu_model.empty()) info.gpu_model = drm_driver_gpu(root);
    if (auto text = read_text(root + "/proc/meminfo"))
        info.ram_mb = uint32_t(sysinfo::meminfo_kb(*text, "MemTotal:").value_or(0) >> 10);
    info.gpu_vram_mb = 0;
    QV_LOG_INFO("sysinfo: cpu='%s' ram=%uMB os='%s' gpu='%s'", info.cpu_model.c_str(), info.ram_mb,
                info.os_version.c_str(), info.gpu_model.c_str());
    return info;
}

bool nvidia_card_without_its_driver(const std::string& root) {
    constexpr std::string_view kNvidiaVendor = "0x10de";
    constexpr std::string_view kDisplayClass = "0x03";  // VGA, XGA and 3D controllers
    const std::string base = root + "/sys/bus/pci/devices";
    for (const auto& entry : directory_entries(base)) {
        const std::string device = base + "/" + entry;
        const auto vendor = read_text(device + "/vendor");
        const auto device_class = read_text(device + "/class");
        if (!vendor || !device_class || sysinfo::trim(*vendor) != kNvidiaVendor ||
            device_class->rfind(kDisplayClass, 0) != 0)
            continue;
        const std::string driver = link_target_name(device + "/driver");
        if (driver.empty() || driver == "nouveau") return true;
    }
    return false;
}

float cpu_usage_pct(const std::string& root) {
    // One caller thread (the connector) in the agent; the lock keeps tests with several honest.
    static std::mutex mutex;
    static CpuLoadMeter meter;
    std::lock_guard<std::mutex> lock(mutex);
    return meter.sample(root);
}

double ram_free_mb(const std::string& root) {
    auto text = read_text(root + "/proc/meminfo");
    if (!text) return 0.0;
    return double(sysinfo::meminfo_kb(*text, "MemAvailable:").value_or(0)) * (1.0 / 1024.0);
}

}  // namespace qv
