#include "sysinfo/system_info.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

// A fixture tree: files written below a private root.
class HostTree {
public:
    void put(const std::string& path, const std::string& text) {
        std::filesystem::path full = root() + path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full) << text;
    }
    void mkdir(const std::string& path) { std::filesystem::create_directories(root() + path); }
    // A symbolic link at `path` to `target`, as sysfs links a device to its driver.
    void link(const std::string& path, const std::string& target) {
        std::filesystem::path full = root() + path;
        std::filesystem::create_directories(full.parent_path());
        std::filesystem::create_directory_symlink(target, full);
    }
    std::string root() const { return dir_.path(); }

private:
    test::TempDir dir_;
};

std::string kernel_name_and_release() {
    utsname u{};
    uname(&u);
    return std::string(u.sysname) + " " + u.release;
}

TEST(SystemInfo, OsVersionFromPrettyNameOrTheKernel) {
    struct Case {
        const char* os_release;  // nullptr: no file
        std::string expected;
    };
    const Case kCases[] = {
        {"NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\nID=ubuntu\n", "Ubuntu 24.04.1 LTS"},
        {"PRETTY_NAME=Arch\n", "Arch"},
        {"PRETTY_NAME=\"\n", "\""},
        {"PRETTY_NAME=\"Debian \\\"x\\\"\"\n", "Debian \\\"x\\\""},  // nothing else is unescaped
        {"NAME=Gentoo\nID=gentoo\n", kernel_name_and_release()},
        {nullptr, kernel_name_and_release()},
    };
    for (const auto& c : kCases) {
        HostTree tree;
        if (c.os_release) tree.put("/etc/os-release", c.os_release);
        EXPECT_EQ(detect_system_info(tree.root()).os_version, c.expected)
            << (c.os_release ? c.os_release : "none");
    }
}

TEST(SystemInfo, CpuModelAndMemory) {
    HostTree tree;
    tree.put("/proc/cpuinfo",
             "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel\t\t: 33\nmodel name\t: AMD Ryzen 7 5800X  \n"
             "processor\t: 1\nmodel name\t: second core\n");
    tree.put("/proc/meminfo",
             "MemTotal:       16318480 kB\nMemFree:         1000 kB\nMemAvailable:       2048 kB\n");
    SystemInfo info = detect_system_info(tree.root());
    EXPECT_EQ(info.cpu_model, "AMD Ryzen 7 5800X");
    EXPECT_EQ(info.ram_mb, 15936u);
    EXPECT_EQ(info.gpu_vram_mb, 0u);
    EXPECT_DOUBLE_EQ(ram_free_mb(tree.root()), 2.0);

    HostTree empty;
    SystemInfo none = detect_system_info(empty.root());
    EXPECT_EQ(none.cpu_model, "");
    EXPECT_EQ(none.ram_mb, 0u);
    EXPECT_EQ(none.gpu_model, "");
    EXPECT_DOUBLE_EQ(ram_free_mb(empty.root()), 0.0);
}

TEST(SystemInfo, CpuinfoLineWithATabBeforeTheColon) {
    EXPECT_EQ(sysinfo::colon_field("model name\t: AMD Ryzen 7 5800X\n", "model name"), "AMD Ryzen 7 5800X");
    EXPECT_EQ(sysinfo::colon_field("model name without colon\nmodel name: B\n", "model name"), "B");
    EXPECT_EQ(sysinfo::colon_field("vendor: x\n", "model name"), std::nullopt);
    EXPECT_EQ(sysinfo::meminfo_kb("MemAvailable: 2048 kB", "MemAvailable:"), 2048u);
    EXPECT_EQ(sysinfo::meminfo_kb("MemAvailable: n/a", "MemAvailable:"), std::nullopt);
}

TEST(SystemInfo, NvidiaInformationWinsOverDrm) {
    HostTree tree;
    tree.put("/proc/driver/nvidia/gpus/0000:01:00.0/information",
             "Model: \t\t NVIDIA GeForce RTX 3070\nIRQ:   133\nGPU UUID: GPU-1\n");
    tree.put("/sys/class/drm/card0/device/uevent", "DRIVER=i915\nPCI_CLASS=30000\n");
    EXPECT_EQ(detect_system_info(tree.root()).gpu_model, "NVIDIA GeForce RTX 3070");

    // An NVIDIA entry without a Model line is passed over.
    HostTree partial;
    partial.put("/proc/driver/nvidia/gpus/0000:01:00.0/information", "IRQ: 133\n");
    partial.put("/sys/class/drm/card0/device/uevent", "DRIVER=nouveau\n");
    EXPECT_EQ(detect_system_info(partial.root()).gpu_model, "nouveau GPU");
}

// Directory order is what the kernel hands out; the expected winner is the first plain cardN
// entry in that order that names a driver.
std::string first_card_in_directory_order(const std::string& dir,
                                          const std::vector<std::string>& with_driver) {
    DIR* d = opendir(dir.c_str());
    std::string first;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (first.empty() && std::find(with_driver.begin(), with_driver.end(), name) != with_driver.end())
            first = name;
    }
    closedir(d);
    return first;
}

TEST(SystemInfo, DrmCardsInDirectoryOrderSkippingConnectors) {
    HostTree tree;
    tree.put("/sys/class/drm/card0-eDP-1/device/uevent", "DRIVER=connector-must-not-win\n");
    tree.put("/sys/class/drm/card1/device/uevent", "DRIVER=amdgpu\n");
    tree.put("/sys/class/drm/card0/device/uevent", "MAJOR=226\nDRIVER=i915\n");
    tree.mkdir("/sys/class/drm/renderD128");
    std::string first = first_card_in_directory_order(tree.root() + "/sys/class/drm", {"card0", "card1"});
    EXPECT_EQ(detect_system_info(tree.root()).gpu_model, first == "card0" ? "i915 GPU" : "amdgpu GPU");

    // A card without a DRIVER line does not end the scan.
    HostTree second;
    second.put("/sys/class/drm/card0/device/uevent", "MAJOR=226\n");
    second.put("/sys/class/drm/card1/device/uevent", "DRIVER=amdgpu\n");
    EXPECT_EQ(detect_system_info(second.root()).gpu_model, "amdgpu GPU");
}

// An NVIDIA card that NVIDIA's driver does not drive cannot give NVENC: the screen's NVIDIA alert
// comes from here. sysfs names each PCI function's vendor, class and, as a link, its driver.
TEST(SystemInfo, AnNvidiaCardWithoutItsDriver) {
    struct Function {
        const char* vendor;
        const char* device_class;
        const char* driver;  // nullptr: no driver bound
    };
    struct Case {
        const char* name;
        std::vector<Function> functions;
        bool without_driver;
    };
    const Function intel_vga{"0x8086\n", "0x030000\n", "i915"};
    const Case kCases[] = {
        {"no PCI devices at all", {}, false},
        {"an NVIDIA card on nouveau", {{"0x10de\n", "0x030000\n", "nouveau"}}, true},
        {"an NVIDIA 3D controller with no driver", {{"0x10de\n", "0x030200\n", nullptr}}, true},
        {"an NVIDIA card on NVIDIA's driver", {{"0x10de\n", "0x030000\n", "nvidia"}}, false},
        {"an NVIDIA card handed to a virtual machine", {{"0x10de\n", "0x030000\n", "vfio-pci"}}, false},
        {"the card's sound function without a driver", {{"0x10de\n", "0x040300\n", nullptr}}, false},
        {"another vendor's card without a driver", {{"0x1002\n", "0x030000\n", nullptr}}, false},
        {"an Intel GPU beside an NVIDIA card on nouveau",
         {intel_vga, {"0x10de\n", "0x030000\n", "nouveau"}},
         true},
        {"an Intel GPU beside an NVIDIA card on its driver",
         {intel_vga, {"0x10de\n", "0x030000\n", "nvidia"}},
         false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        HostTree tree;
        tree.mkdir("/sys/bus/pci/drivers");
        for (size_t i = 0; i < c.functions.size(); ++i) {
            const Function& f = c.functions[i];
            const std::string device = "/sys/bus/pci/devices/0000:0" + std::to_string(i + 1) + ":00.0";
            tree.put(device + "/vendor", f.vendor);
            tree.put(device + "/class", f.device_class);
            if (f.driver) tree.link(device + "/driver", std::string("../../../bus/pci/drivers/") + f.driver);
        }
        EXPECT_EQ(nvidia_card_without_its_driver(tree.root()), c.without_driver);
    }
}

TEST(SystemInfo, LogsOneLine) {
    HostTree tree;
    tree.put("/proc/cpuinfo", "model name\t: Test CPU\n");
    tree.put("/proc/meminfo", "MemTotal: 2048 kB\n");
    tree.put("/etc/os-release", "PRETTY_NAME=\"Test OS\"\n");
    tree.put("/sys/class/drm/card0/device/uevent", "DRIVER=virtio_gpu\n");
    test::LogCapture log;
    detect_system_info(tree.root());
    EXPECT_EQ(log.count("[INFO ] sysinfo: cpu='Test CPU' ram=2MB os='Test OS' gpu='virtio_gpu GPU'\n"), 1)
        << log.text();
}

TEST(SystemInfo, NamesWithEscapesReachTheLogDefused) {
    HostTree tree;
    tree.put("/proc/cpuinfo", "model name\t: Evil\x1b[2J CPU\n");
    tree.put("/etc/os-release", "PRETTY_NAME=\"Test OS\"\n");
    tree.put("/sys/class/drm/card0/device/uevent", "DRIVER=red\x1b[31m\x07\n");
    test::LogCapture log;
    const SystemInfo info = detect_system_info(tree.root());
    EXPECT_EQ(info.gpu_model, "red\x1b[31m\x07 GPU") << "the name itself is kept for the platform";
    EXPECT_EQ(log.count("sysinfo: cpu='Evil?[2J CPU' ram=0MB os='Test OS' gpu='red?[31m? GPU'\n"), 1)
        << log.text();
    EXPECT_EQ(log.text().find('\x1b'), std::string::npos);
}

TEST(CpuLoad, SinceThePreviousReading) {
    HostTree tree;
    CpuLoadMeter meter;
    tree.put("/proc/stat", "cpu  100 0 100 800 0 0 0 0\ncpu0 1 2 3 4\n");
    EXPECT_FLOAT_EQ(meter.sample(tree.root()), 20.0f) << "since boot on the first call";
    EXPECT_FLOAT_EQ(meter.sample(tree.root()), 0.0f) << "unchanged counters";
    // 150 more busy, 50 more idle (of it 25 iowait): 75 %.
    tree.put("/proc/stat", "cpu  200 0 150 825 25 0 0 0\n");
    EXPECT_FLOAT_EQ(meter.sample(tree.root()), 75.0f);
    // Fewer than eight numbers: the missing ones count as 0.
    CpuLoadMeter short_line;
    EXPECT_FLOAT_EQ(short_line.sample_line("cpu  30 0 10 60"), 40.0f);
    // Not the aggregate line, or unreadable: 0, and the counters stay.
    EXPECT_FLOAT_EQ(short_line.sample_line("cpu0 1 1 1 1"), 0.0f);
    EXPECT_FLOAT_EQ(short_line.sample_line("cpu  60 0 20 120"), 40.0f);
    HostTree empty;
    EXPECT_FLOAT_EQ(meter.sample(empty.root()), 0.0f);
}

// iowait is not monotonic on Linux (it is counted per idle CPU and can step back), so the idle
// share of a sample may shrink while the total grows: the load is 0, never above 100 %.
TEST(CpuLoad, CountersThatGoBackwardsNeverGiveMoreThanAHundredPercent) {
    struct Case {
        const char* name;
        const char* second;  // after "cpu  100 0 100 800 50 0 0 0"
        const char* third;   // 100 busy and 100 idle ticks after the second
    } const kCases[] = {
        {"iowait 5 back, 100 busy ticks more", "cpu  200 0 100 800 45 0 0 0", "cpu  300 0 100 900 45 0 0 0"},
        {"iowait back by more than the busy ticks", "cpu  106 0 100 800 45 0 0 0",
         "cpu  206 0 100 900 45 0 0 0"},
        {"idle and iowait both back", "cpu  300 0 100 790 40 0 0 0", "cpu  400 0 100 890 40 0 0 0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CpuLoadMeter meter;
        meter.sample_line("cpu  100 0 100 800 50 0 0 0");
        EXPECT_FLOAT_EQ(meter.sample_line(c.second), 0.0f);
        // The next sample counts from the stepped-back counters.
        EXPECT_FLOAT_EQ(meter.sample_line(c.third), 50.0f);
    }
}

TEST(CpuLoad, CountersOfTheAggregateLine) {
    struct Case {
        const char* line;
        std::optional<sysinfo::CpuTimes> want;
    } const kCases[] = {
        // guest and guest_nice (9th, 10th) are already inside user and nice: not counted twice.
        {"cpu  1 2 3 4 5 6 7 8 9 10", sysinfo::CpuTimes{36, 9, 8}},
        {"cpu  5 5", sysinfo::CpuTimes{10, 0, 0}},
        {"cpu0 1 2 3 4 5 6 7 8", std::nullopt},
        {"intr 1 2", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        const auto got = sysinfo::cpu_times(c.line);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->total, c.want->total);
        EXPECT_EQ(got->idle, c.want->idle);
        EXPECT_EQ(got->steal, c.want->steal);
    }
}

TEST(CpuLoad, TheHeartbeatFiguresComeFromTheCounters) {
    // The process-wide meter, whatever it read before: counters far above any real ones, then
    // 300 more busy and 100 more idle ticks, are 75 %.
    HostTree tree;
    tree.put("/proc/stat", "cpu  4000000000000 0 0 4000000000000 0 0 0 0\n");
    cpu_usage_pct(tree.root());
    tree.put("/proc/stat", "cpu  4000000000200 0 100 4000000000060 40 0 0 0\n");
    EXPECT_FLOAT_EQ(cpu_usage_pct(tree.root()), 75.0f);
    tree.put("/proc/meminfo", "MemTotal: 16318000 kB\nMemFree: 1000 kB\nMemAvailable: 3145728 kB\n");
    EXPECT_DOUBLE_EQ(ram_free_mb(tree.root()), 3072.0);
}

TEST(CpuLoad, RealHostGivesAPercentage) {
    float first = cpu_usage_pct();
    EXPECT_GE(first, 0.0f);
    EXPECT_LE(first, 100.0f);
    EXPECT_GT(ram_free_mb(), 0.0);
    EXPECT_GT(detect_system_info().ram_mb, 0u);
}

}  // namespace
}  // namespace qv
