// The event file that stands in for /dev/uinput: what is appended, and which paths it refuses.
#include "input/event_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

input_event event(uint16_t type, uint16_t code, int32_t value) {
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

// The file read back as the kernel's 24-byte records.
std::vector<input_event> read_events(const std::string& path, size_t* stray_bytes = nullptr) {
    const std::string bytes = test::read_file(path);
    std::vector<input_event> out(bytes.size() / sizeof(input_event));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(input_event));
    if (stray_bytes) *stray_bytes = bytes.size() % sizeof(input_event);
    return out;
}

mode_t file_mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(EventFileSink, AppendsRawRecordsAcrossReopensAndKeepsTheFilePrivate) {
    static_assert(sizeof(input_event) == 24);
    test::TempDir dir;
    struct Case {
        const char* name;
        bool existing;
        mode_t existing_mode;
    } const kCases[] = {{"new file", false, 0}, {"older world-readable file", true, 0644}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string("events-") + (c.existing ? "old" : "new"));
        std::vector<input_event> before;
        if (c.existing) {
            const input_event old = event(EV_KEY, KEY_Q, 1);
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, c.existing_mode);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, &old, sizeof old), ssize_t(sizeof old));
            ::close(fd);
            ASSERT_EQ(::chmod(path.c_str(), c.existing_mode), 0);
            before.push_back(old);
        }
        test::LogCapture log(LogLevel::Info);
        const std::vector<input_event> first = {event(EV_KEY, KEY_A, 1), event(EV_SYN, SYN_REPORT, 0)};
        const std::vector<input_event> second = {event(EV_REL, REL_X, -7), event(EV_KEY, KEY_A, 0)};
        for (const auto* batch : {&first, &second}) {  // one sink per receiver start
            auto sink = EventFileSink::create(path);
            ASSERT_NE(sink, nullptr);
            for (const auto& e : *batch) sink->write_event(e);
        }
        EXPECT_EQ(log.count("InputReceiver: recording input events to " + path +
                            " instead of injecting them (QV_INPUT_EVENT_LOG)"),
                  2);
        EXPECT_EQ(file_mode(path), mode_t(0600));

        size_t stray = 99;
        const std::vector<input_event> got = read_events(path, &stray);
        EXPECT_EQ(stray, 0u);
        std::vector<input_event> want;
        const std::array<const std::vector<input_event>*, 3> parts = {&before, &first, &second};
        for (const auto* part : parts)
            for (const input_event& e : *part) want.push_back(e);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].type, want[i].type);
            EXPECT_EQ(got[i].code, want[i].code);
            EXPECT_EQ(got[i].value, want[i].value);
            EXPECT_EQ(got[i].input_event_sec, 0);
            EXPECT_EQ(got[i].input_event_usec, 0);
        }
    }
}

TEST(EventFileSink, RefusesWhatIsNotAPlainFileAndLeavesItAlone) {
    test::TempDir dir;
    const std::string target = dir.file("target");
    {
        const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With a reader the open itself would succeed; the type check must refuse it.
    UniqueFd fifo_reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fifo_reader.valid());
    const std::string lonely_fifo = dir.file("lonely-fifo");
    ASSERT_EQ(::mkfifo(lonely_fifo.c_str(), 0600), 0);
    const std::string subdir = dir.file("subdir");
    ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);

    struct Case {
        std::string path;
        const char* cause;
    } const kCases[] = {
        {link, "(Too many levels of symbolic links)"},
        {fifo, "(not a regular file)"},
        {lonely_fifo, "(No such device or address)"},  // no reader: refused at once, no hang
        {subdir, "(Is a directory)"},
        {dir.file("missing/events"), "(No such file or directory)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        test::LogCapture log(LogLevel::Info);
        EXPECT_EQ(EventFileSink::create(c.path), nullptr);
        EXPECT_TRUE(log.contains("InputReceiver: cannot open input event log " + c.path)) << log.text();
        EXPECT_TRUE(log.contains(c.cause)) << log.text();
        EXPECT_TRUE(log.contains("— running headless")) << log.text();
        EXPECT_FALSE(log.contains("recording input events"));
    }
    char byte = 0;
    EXPECT_LE(::read(fifo_reader.get(), &byte, 1), 0) << "something was written into the FIFO";
    EXPECT_EQ(test::read_file(target), "") << "the link's target was written";
    EXPECT_EQ(file_mode(target), mode_t(0644)) << "the link's target was changed";
}

// What the player types may be a password: a file another user made first (and can read) is
// refused untouched, and so is one with a second name; the receiver then runs headless.
TEST(EventFileSink, RefusesFilesAnotherUserMadeFirst) {
    test::TempDir dir;
    struct Case {
        const char* name;
        bool foreign_owner;  // needs root to arrange
        bool second_link;
        const char* cause;
    };
    const Case kCases[] = {
        {"another user's file open to all", true, false, "(owned by another user)"},
        {"a second name for a file of ours", false, true, "(has other links)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.foreign_owner && ::geteuid() != 0) {
            std::cout << "skipped '" << c.name << "': making a file owned by another user needs root\n";
            continue;
        }
        const std::string path = dir.file(c.second_link ? "linked" : "foreign");
        {
            UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
            ASSERT_TRUE(fd.valid());
        }
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        if (c.foreign_owner) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        if (c.second_link) {
            ASSERT_EQ(::link(path.c_str(), dir.file("elsewhere").c_str()), 0);
        }
        test::LogCapture log(LogLevel::Info);
        EXPECT_EQ(EventFileSink::create(path), nullptr);
        EXPECT_TRUE(log.contains("[ERROR] InputReceiver: cannot open input event log " + path + " " +
                                 c.cause + " — running headless"))
            << log.text();
        EXPECT_FALSE(log.contains("recording input events"));
        EXPECT_EQ(file_mode(path), mode_t(0666)) << "the refused file was changed";
        EXPECT_EQ(test::read_file(path), "");
    }
}

TEST(EventFileSink, RecordingStopsAtTheSizeLimitWithOneError) {
    test::TempDir dir;
    const std::string path = dir.file("events");
    test::LogCapture log(LogLevel::Info);
    {
        auto sink = EventFileSink::create(path, 3 * sizeof(input_event) + 10);
        ASSERT_NE(sink, nullptr);
        for (int i = 0; i < 6; ++i) sink->write_event(event(EV_KEY, KEY_A, i));
    }
    EXPECT_EQ(read_events(path).size(), 3u);
    EXPECT_EQ(
        log.count("[ERROR] InputReceiver: input event log " + path + " reached 82 bytes — recording stopped"),
        1);
    // The limit counts what the file already held: a later start records nothing more.
    {
        auto sink = EventFileSink::create(path, 3 * sizeof(input_event) + 10);
        ASSERT_NE(sink, nullptr);
        sink->write_event(event(EV_KEY, KEY_B, 1));
    }
    EXPECT_EQ(read_events(path).size(), 3u);
    EXPECT_EQ(log.count("recording stopped"), 2);
    EXPECT_EQ(log.count("[WARN ] InputReceiver: recording input events to " + path +
                        " instead of injecting them (QV_INPUT_EVENT_LOG)"),
              2)
        << "the owner must be told that input goes to a file, not to the desktop";
}

TEST(EventSinkChoice, TheVariableSelectsTheFileElseTheDevice) {
    test::TempDir dir;
    const std::string path = dir.file("events");
    const bool have_device = ::access("/dev/uinput", F_OK) == 0;
    struct Case {
        const char* name;
        const char* value;
        bool file;
    } const kCases[] = {{"set", path.c_str(), true}, {"empty", "", false}, {"unset", nullptr, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(LogLevel::Info);
        std::unique_ptr<EventSink> sink = make_default_event_sink(c.value);
        if (c.file) {
            ASSERT_NE(sink, nullptr);
            EXPECT_NE(dynamic_cast<EventFileSink*>(sink.get()), nullptr);
            EXPECT_FALSE(log.contains("/dev/uinput"));
            sink->write_event(event(EV_KEY, KEY_Z, 1));
            EXPECT_EQ(read_events(path).size(), 1u);
            continue;
        }
        EXPECT_FALSE(log.contains("recording input events"));
        if (have_device) {
            // Created or refused, the device was what got tried.
            EXPECT_TRUE(sink == nullptr || dynamic_cast<UinputSink*>(sink.get()) != nullptr);
        } else {
            EXPECT_EQ(sink, nullptr);
            EXPECT_TRUE(log.contains("InputReceiver: cannot open /dev/uinput (No such file or directory)"));
        }
    }
}

// The line an unusable device leaves in the log, opened as `uid` (root may write everywhere, so a
// refusal is seen as "nobody"); the line comes back through a file.
std::string open_failure_line(const std::string& path, uid_t uid, const std::string& out) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(100);
        test::LogCapture log(LogLevel::Info);
        const bool created = UinputSink::create(path) != nullptr;
        const std::string text = created ? "created" : log.text();
        const int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) _exit(101);
        ::close(fd);
        _exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return test::read_file(out);
}

// The device's WARN line says what to do for the fault at hand, as the status screen does, and
// never suggests opening the device to every user of the PC.
TEST(UinputSinkFailure, TheLineNamesTheFixForTheFault) {
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // so that another user may look inside
    const std::string locked = dir.file("uinput");
    ASSERT_GE(UniqueFd(::open(locked.c_str(), O_CREAT | O_WRONLY, 0600)).get(), 0);
    const std::string out = dir.file("line");
    ASSERT_GE(UniqueFd(::open(out.c_str(), O_CREAT | O_WRONLY, 0666)).get(), 0);
    ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
    const uid_t me = ::geteuid();
    const uid_t other = me == 0 ? 65534 : me;
    if (me != 0) {
        ASSERT_EQ(::chmod(locked.c_str(), 0400), 0);  // without root: our own file, read-only
    }
    struct Case {
        const char* name;
        std::string path;
        uid_t as;
        const char* cause;
        const char* fix;
    } const kCases[] = {
        {"no device", dir.file("missing"), me, "(No such file or directory)",
         "The uinput module is not loaded: sudo modprobe uinput"},
        {"no access", locked, other, "(Permission denied)",
         "This user may not write to it: sudo usermod -aG input $USER, then log in again"},
        {"something else", dir.path(), me, "(Is a directory)", "quovia-agent --doctor checks the device"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string line = open_failure_line(c.path, c.as, out);
        EXPECT_NE(line.find(std::string("[WARN ] InputReceiver: cannot open /dev/uinput ") + c.cause +
                            " — input injection disabled, running headless. " + c.fix),
                  std::string::npos)
            << line;
        EXPECT_EQ(line.find("chmod"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace qv
