// The doctor's uinput check through the receiver's own seam: missing, not writable, writable with
// a device made, and writable files that are no uinput.
#include "doctor/input_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/test_env.h"

namespace qv::doctor {
namespace {

using O = InputFinding::Outcome;

// Stands in for the kernel's device: counts what it was made for and when it went away.
struct Made {
    int created = 0;
    int destroyed = 0;
    std::string path;
};
class RecordingDevice : public EventSink {
public:
    explicit RecordingDevice(Made& made) : made_(made) {}
    ~RecordingDevice() override { ++made_.destroyed; }
    void write_event(const input_event&) override {}

private:
    Made& made_;
};

InputCheckSetup setup_for(const std::string& device, Made* made = nullptr) {
    InputCheckSetup s;
    s.device = device;
    if (made)
        s.create_device = [made](const std::string& path) -> std::unique_ptr<EventSink> {
            ++made->created;
            made->path = path;
            return std::make_unique<RecordingDevice>(*made);
        };
    return s;
}

// The check as another user: root may write anything, so a refusal is seen as "nobody".
O outcome_as_nobody(const InputCheckSetup& setup) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
        _exit(int(check_input(setup).outcome));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return O(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
}

TEST(DoctorInput, MissingNotWritableAndWritable) {
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string device = dir.file("uinput");
    ::close(::open(device.c_str(), O_CREAT | O_WRONLY, 0600));

    Made missing_made;
    const InputFinding missing = check_input(setup_for(dir.file("none"), &missing_made));
    EXPECT_EQ(missing.outcome, O::Missing);
    EXPECT_EQ(missing.detail, "No such file or directory");
    EXPECT_EQ(missing_made.created, 0);

    if (::geteuid() == 0) {
        EXPECT_EQ(outcome_as_nobody(setup_for(device)), O::NotWritable);
    } else {
        ASSERT_EQ(::chmod(device.c_str(), 0400), 0);
        const InputFinding refused = check_input(setup_for(device));
        EXPECT_EQ(refused.outcome, O::NotWritable);
        EXPECT_EQ(refused.detail, "Permission denied");
        ASSERT_EQ(::chmod(device.c_str(), 0600), 0);
    }

    Made made;
    const InputFinding writable = check_input(setup_for(device, &made));
    EXPECT_EQ(writable.outcome, O::DeviceMade);
    EXPECT_EQ(made.created, 1);
    EXPECT_EQ(made.path, device);
    EXPECT_EQ(made.destroyed, 1) << "the test device must be removed again";
}

// The real device maker on things that are not the kernel's uinput.
TEST(DoctorInput, AWritableFileThatIsNoUinputMakesNoDevice) {
    test::TempDir dir;
    const std::string plain = dir.file("uinput");
    ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
    struct Case {
        std::string path;
        const char* detail;
    } const kCases[] = {{plain, "not a character device"}, {"/dev/null", "not the uinput device"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const InputFinding f = check_input(setup_for(c.path));
        EXPECT_EQ(f.outcome, O::CreateFailed);
        EXPECT_EQ(f.detail, c.detail);
        EXPECT_EQ(f.verdict(), Verdict::Fail);
    }
}

// The fix names what the package does only where the package's files are there.
TEST(DoctorInput, ThePackageIsNamedOnlyWhereItIsInstalled) {
    test::TempDir dir;
    const std::string entry = dir.file("quovia-agent.conf");
    std::ofstream(entry) << "uinput\n";
    for (bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "installed" : "not installed");
        InputCheckSetup setup = setup_for(dir.file("none"));
        setup.package_module_entry = installed ? entry : dir.file("no-entry.conf");
        const InputFinding f = check_input(setup);
        EXPECT_EQ(f.outcome, O::Missing);
        EXPECT_EQ(f.package_installed, installed);
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to check a device this user may not write as another user";
    const std::string device = dir.file("uinput");
    ::close(::open(device.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "rule installed" : "no rule");
        InputCheckSetup setup = setup_for(device);
        setup.package_udev_rule = installed ? entry : dir.file("no-rule.rules");
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
            const InputFinding f = check_input(setup);
            _exit(f.outcome == O::NotWritable ? (f.package_installed ? 1 : 0) : 100);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), installed ? 1 : 0);
    }
}

TEST(DoctorInput, InputOffOrRecordedIsAWarning) {
    Made made;
    InputCheckSetup off = setup_for("/dev/uinput", &made);
    off.input = false;
    EXPECT_EQ(check_input(off).outcome, O::Off);
    InputCheckSetup recorded = setup_for("/dev/uinput", &made);
    recorded.event_log_path = "/tmp/events";
    const InputFinding f = check_input(recorded);
    EXPECT_EQ(f.outcome, O::RecordedToFile);
    EXPECT_EQ(f.path, "/tmp/events");
    EXPECT_EQ(f.verdict(), Verdict::Warn);
    EXPECT_EQ(made.created, 0);
}

}  // namespace
}  // namespace qv::doctor
