#include "capture/portal_messages.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>

namespace qv::portal {
namespace {

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Writers of one a{sv} entry each, so a case lists its results as data.
using Entry = std::function<void(DBusMessageIter* dict)>;

void open_entry(DBusMessageIter* dict, DBusMessageIter* entry, DBusMessageIter* variant, const char* key,
                const char* signature) {
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, entry);
    dbus_message_iter_append_basic(entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(entry, DBUS_TYPE_VARIANT, signature, variant);
}

void close_entry(DBusMessageIter* dict, DBusMessageIter* entry, DBusMessageIter* variant) {
    dbus_message_iter_close_container(entry, variant);
    dbus_message_iter_close_container(dict, entry);
}

Entry text(const char* key, const char* value, int type = DBUS_TYPE_STRING) {
    return [=](DBusMessageIter* dict) {
        DBusMessageIter entry, variant;
        const char signature[2] = {char(type), 0};
        open_entry(dict, &entry, &variant, key, signature);
        dbus_message_iter_append_basic(&variant, type, &value);
        close_entry(dict, &entry, &variant);
    };
}

Entry number(const char* key, uint32_t value) {
    return [=](DBusMessageIter* dict) {
        DBusMessageIter entry, variant;
        open_entry(dict, &entry, &variant, key, "u");
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value);
        close_entry(dict, &entry, &variant);
    };
}

// "streams" as a(ua{sv}) with one struct per node id.
Entry streams(std::vector<uint32_t> nodes) {
    return [=](DBusMessageIter* dict) {
        DBusMessageIter entry, variant, array;
        open_entry(dict, &entry, &variant, "streams", "a(ua{sv})");
        dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "(ua{sv})", &array);
        for (uint32_t node : nodes) {
            DBusMessageIter item, props;
            dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &item);
            dbus_message_iter_append_basic(&item, DBUS_TYPE_UINT32, &node);
            dbus_message_iter_open_container(&item, DBUS_TYPE_ARRAY, "{sv}", &props);
            dbus_message_iter_close_container(&item, &props);
            dbus_message_iter_close_container(&array, &item);
        }
        dbus_message_iter_close_container(&variant, &array);
        close_entry(dict, &entry, &variant);
    };
}

constexpr const char* kPath = "/org/freedesktop/portal/desktop/request/1_7/qvreq_1_0";

Message response(uint32_t code, const std::vector<Entry>& results, const char* path = kPath) {
    Message m(dbus_message_new_signal(path, kRequest, "Response"));
    DBusMessageIter args, dict;
    dbus_message_iter_init_append(m.get(), &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &code);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (const auto& e : results) e(&dict);
    dbus_message_iter_close_container(&args, &dict);
    return m;
}

TEST(PortalMessages, HandleTokensCarryThePidAndAGrowingCounter) {
    EXPECT_EQ(handle_token("qvreq_", 4242, 0), "qvreq_4242_0");
    EXPECT_EQ(handle_token("qvsess_", 7, 13), "qvsess_7_13");
    const std::string first = next_handle_token("qvreq_");
    const std::string second = next_handle_token("qvsess_");
    std::smatch a, b;
    const std::string pid = std::to_string(::getpid());
    ASSERT_TRUE(std::regex_match(first, a, std::regex("qvreq_" + pid + "_([0-9]+)"))) << first;
    ASSERT_TRUE(std::regex_match(second, b, std::regex("qvsess_" + pid + "_([0-9]+)"))) << second;
    // One counter for both kinds.
    EXPECT_EQ(std::stoull(b[1]), std::stoull(a[1]) + 1);
}

TEST(PortalMessages, StartTimeout) {
    struct Case {
        const char* env;
        bool have_token;
        int want;
    } const kCases[] = {
        {nullptr, true, 20000}, {nullptr, false, 45000},      {"", false, 45000},   {"0", true, 20000},
        {"0", false, 45000},    {"soon", false, 45000},       {"-5", false, 45000}, {"5000ms", false, 45000},
        {" 5000", true, 20000}, {"99999999999", true, 20000}, {"5000", true, 5000}, {"5000", false, 5000},
        {"1", false, 1},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(start_timeout_ms(c.env, c.have_token, 20000, 45000), c.want)
            << (c.env ? c.env : "<unset>") << " token=" << c.have_token;
    }
}

TEST(PortalMessages, RestoreTokenPath) {
    struct Case {
        const char* xdg_config_home;
        const char* home;
        const char* want;
    } const kCases[] = {
        {"/cfg", "/home/m", "/cfg/quovia/portal_restore_token"},
        {"", "/home/m", "/home/m/.config/quovia/portal_restore_token"},
        {nullptr, "/home/m", "/home/m/.config/quovia/portal_restore_token"},
        {nullptr, nullptr, "./.config/quovia/portal_restore_token"},
        {"", nullptr, "./.config/quovia/portal_restore_token"},
    };
    for (const auto& c : kCases) EXPECT_EQ(restore_token_path(c.xdg_config_home, c.home), c.want);
}

TEST(PortalMessages, ResponseSignalsAreRecognisedByInterfaceMemberAndACodeFirst) {
    Message wrong_interface(dbus_message_new_signal(kPath, "org.example.Request", "Response"));
    Message wrong_member(dbus_message_new_signal(kPath, kRequest, "Closed"));
    Message no_args(dbus_message_new_signal(kPath, kRequest, "Response"));
    Message text_first(dbus_message_new_signal(kPath, kRequest, "Response"));
    const char* word = "0";
    dbus_message_append_args(text_first.get(), DBUS_TYPE_STRING, &word, DBUS_TYPE_INVALID);
    Message call(dbus_message_new_method_call(kBusName, kPath, kRequest, "Response"));
    dbus_uint32_t zero = 0;
    dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &zero, DBUS_TYPE_INVALID);
    for (DBusMessage* m :
         {wrong_interface.get(), wrong_member.get(), no_args.get(), text_first.get(), call.get()})
        EXPECT_FALSE(parse_response_signal(m)) << dbus_message_get_member(m);

    auto denied = parse_response_signal(response(1, {}).get());
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->path, kPath);
    EXPECT_EQ(denied->code, 1u);
    EXPECT_EQ(parse_response_signal(response(0, {}, "/other").get())->path, "/other");
}

TEST(PortalMessages, SessionHandle) {
    struct Case {
        const char* name;
        std::vector<Entry> results;
        const char* want;
    } const kCases[] = {
        {"string",
         {text("session_handle", "/org/freedesktop/portal/desktop/session/1_7/s")},
         "/org/freedesktop/portal/desktop/session/1_7/s"},
        {"object path", {text("session_handle", "/s/1", DBUS_TYPE_OBJECT_PATH)}, "/s/1"},
        {"among others", {number("x", 3), text("session_handle", "/s/2")}, "/s/2"},
        {"not a path", {text("session_handle", "session 1")}, ""},
        {"trailing slash", {text("session_handle", "/s/")}, ""},
        {"a number", {number("session_handle", 5)}, ""},
        {"absent", {text("handle", "/s/1")}, ""},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(session_handle_from(response(0, c.results).get()), c.want) << c.name;
    EXPECT_EQ(session_handle_from(nullptr), "");
}

TEST(PortalMessages, StartResults) {
    struct Case {
        const char* name;
        std::vector<Entry> results;
        std::optional<uint32_t> node;
        const char* token;
    } const kCases[] = {
        {"node and token", {streams({57}), text("restore_token", "b1e8-77")}, 57u, "b1e8-77"},
        {"first of two streams", {streams({41, 42})}, 41u, ""},
        {"token before streams", {text("restore_token", "t"), streams({9})}, 9u, "t"},
        {"no streams", {text("restore_token", "t")}, std::nullopt, "t"},
        {"empty streams", {streams({})}, std::nullopt, ""},
        {"streams of the wrong type", {number("streams", 57)}, std::nullopt, ""},
        {"token of the wrong type",
         {streams({3}), text("restore_token", "/t", DBUS_TYPE_OBJECT_PATH)},
         3u,
         ""},
        {"nothing", {}, std::nullopt, ""},
    };
    for (const auto& c : kCases) {
        StartResults r = start_results_from(response(0, c.results).get());
        EXPECT_EQ(r.node_id, c.node) << c.name;
        EXPECT_EQ(r.restore_token, c.token) << c.name;
    }
}

TEST(PortalMessages, ReplyObjectPathAndDescriptor) {
    Message call(dbus_message_new_method_call(kBusName, kObjectPath, kScreenCast, "Start"));
    dbus_message_set_serial(call.get(), 1);
    Message with_path(dbus_message_new_method_return(call.get()));
    const char* path = kPath;
    dbus_message_append_args(with_path.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    Message with_string(dbus_message_new_method_return(call.get()));
    dbus_message_append_args(with_string.get(), DBUS_TYPE_STRING, &path, DBUS_TYPE_INVALID);
    Message error(dbus_message_new_error(call.get(), DBUS_ERROR_ACCESS_DENIED, "no"));
    EXPECT_EQ(reply_object_path(with_path.get()), kPath);
    EXPECT_EQ(reply_object_path(with_string.get()), "");
    EXPECT_EQ(reply_object_path(error.get()), "");
    EXPECT_EQ(reply_object_path(nullptr), "");

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    Message with_fd(dbus_message_new_method_return(call.get()));
    dbus_message_append_args(with_fd.get(), DBUS_TYPE_UNIX_FD, &pipe_fds[1], DBUS_TYPE_INVALID);
    const int fd = reply_unix_fd(with_fd.get());
    ASSERT_GE(fd, 0);
    // A descriptor of our own: the write end still reaches the pipe after the message is gone.
    with_fd.reset();
    ::close(pipe_fds[1]);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 1);
    ::close(fd);
    ::close(pipe_fds[0]);
    EXPECT_EQ(reply_unix_fd(with_path.get()), -1);
    EXPECT_EQ(reply_unix_fd(error.get()), -1);
}

}  // namespace
}  // namespace qv::portal
