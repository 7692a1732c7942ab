#include "audio/audio_thread_priority.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qv {
namespace {

constexpr const char* kRealtimeKitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRealtimeKitPath = "/org/freedesktop/RealtimeKit1";
constexpr int kBusCallTimeoutMs = 1000;

struct ConnectionClose {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Read at every call, as libdbus's own lookup keeps the first answer for the process's life.
std::string system_bus_address() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address && *address ? address : "unix:path=/run/dbus/system_bus_socket";
}

class RealtimeKit {
public:
    bool connect(std::string& why) {
        DBusError error;
        dbus_error_init(&error);
        connection_.reset(dbus_connection_open_private(system_bus_address().c_str(), &error));
        if (connection_) {
            dbus_connection_set_exit_on_disconnect(connection_.get(), FALSE);
            if (!dbus_bus_register(connection_.get(), &error)) connection_.reset();
        }
        if (!connection_) why = std::string("no system bus: ") + (error.message ? error.message : "unknown");
        dbus_error_free(&error);
        return bool(connection_);
    }

    // An integer property of RealtimeKit (its "i" and "x" ones), or `fallback`.
    long long property(const char* name, long long fallback) {
        Message call(dbus_message_new_method_call(kRealtimeKitName, kRealtimeKitPath,
                                                  "org.freedesktop.DBus.Properties", "Get"));
        const char* interface = kRealtimeKitName;
        if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                               DBUS_TYPE_INVALID))
            return fallback;
        std::string ignored;
        Message reply = send(call.get(), ignored);
        DBusMessageIter args, variant;
        if (!reply || !dbus_message_iter_init(reply.get(), &args) ||
            dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT)
            return fallback;
        dbus_message_iter_recurse(&args, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_INT32) {
            dbus_int32_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            return v;
        }
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_INT64) {
            dbus_int64_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            return v;
        }
        return fallback;
    }

    bool make_realtime(pid_t tid, int priority, std::string& why) {
        Message call(dbus_message_new_method_call(kRealtimeKitName, kRealtimeKitPath, kRealtimeKitName,
                                                  "MakeThreadRealtime"));
        dbus_uint64_t thread = dbus_uint64_t(tid);
        dbus_uint32_t prio = dbus_uint32_t(priority);
        if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &prio,
                                               DBUS_TYPE_INVALID))
            return why = "out of memory", false;
        return bool(send(call.get(), why));
    }

private:
    Message send(DBusMessage* call, std::string& why) {
        DBusError error;
        dbus_error_init(&error);
        Message reply(dbus_connection_send_with_reply_and_block(connection_.get(), call, kBusCallTimeoutMs, &error));
        if (!reply) why = error.message ? error.message : "no reply";
        dbus_error_free(&error);
        return reply;
    }

    Connection connection_;
};

bool thread_is_round_robin() { return (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR; }

// RealtimeKit refuses a process that may run a real-time thread for longer than its maximum.
// The earlier limit is returned for undoing.
rlimit bound_realtime_run(long long max_us) {
    rlimit old{};
    getrlimit(RLIMIT_RTTIME, &old);
    rlimit bounded = old;
    const rlim_t want = rlim_t(std::max(1LL, max_us));
    if (bounded.rlim_max == RLIM_INFINITY || bounded.rlim_max > want) bounded.rlim_max = want;
    bounded.rlim_cur = std::min(bounded.rlim_cur, bounded.rlim_max);
    if (bounded.rlim_cur == RLIM_INFINITY) bounded.rlim_cur = bounded.rlim_max;
    setrlimit(RLIMIT_RTTIME, &bounded);
    return old;
}

bool through_realtime_kit(AudioThreadPriority& out) {
    RealtimeKit kit;
    std::string why;
    if (!kit.connect(why)) {
        out.notes += "RealtimeKit: " + why;
        return false;
    }
    // Its properties answer only where it runs: only then is the process's limit narrowed (an
    // unprivileged process cannot widen it again).
    const long long max_priority = kit.property("MaxRealtimePriority", -1);
    if (max_priority < 0) {
        out.notes += "RealtimeKit: not on the system bus";
        return false;
    }
    const long long max_run_us = kit.property("RTTimeUSecMax", kAudioRealtimeRunLimitUs);
    const int priority = int(std::clamp<long long>(max_priority, 1, kAudioRealtimePriority));
    const rlimit old = bound_realtime_run(std::min(max_run_us, kAudioRealtimeRunLimitUs));
    if (kit.make_realtime(gettid(), priority, why) && thread_is_round_robin()) {
        out.kind = AudioThreadPriority::Kind::RealtimeKit;
        out.value = priority;
        return true;
    }
    setrlimit(RLIMIT_RTTIME, &old);
    out.notes += "RealtimeKit: " + (why.empty() ? std::string("the thread did not become SCHED_RR") : why);
    return false;
}

bool round_robin(AudioThreadPriority& out) {
    sched_param param{};
    param.sched_priority = kAudioRealtimePriority;
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) {
        out.kind = AudioThreadPriority::Kind::RoundRobin;
        out.value = kAudioRealtimePriority;
        return true;
    }
    out.notes += std::string("; SCHED_RR: ") + std::strerror(errno);
    return false;
}

// As low as RLIMIT_NICE lets an unprivileged process go (20 - its value), at most to the aim.
bool lower_nice(AudioThreadPriority& out) {
    sched_param param{};
    sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);  // children start at nice 0
    int target = kAudioNiceValue;
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        target = std::max(target, 20 - int(std::min<rlim_t>(limit.rlim_cur, 40)));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, id_t(gettid()));
    if (target < 0 && target < now && setpriority(PRIO_PROCESS, id_t(gettid()), target) == 0) {
        out.kind = AudioThreadPriority::Kind::Nice;
        out.value = target;
        return true;
    }
    if (target < 0 && target < now)
        out.notes += std::string("; nice: ") + std::strerror(errno);
    else
        out.notes += "; nice: RLIMIT_NICE allows none below " + std::to_string(now);
    return false;
}

}  // namespace

AudioThreadPriority raise_audio_thread_priority(const char* setting) {
    AudioThreadPriority out;
    if (setting && std::strcmp(setting, "normal") == 0) {
        out.notes = "QV_AUDIO_PRIORITY=normal";
        return out;
    }
    if (through_realtime_kit(out) || round_robin(out) || lower_nice(out)) return out;
    return out;
}

std::string describe(const AudioThreadPriority& p) {
    switch (p.kind) {
        case AudioThreadPriority::Kind::RealtimeKit:
            return "RealtimeKit, SCHED_RR " + std::to_string(p.value);
        case AudioThreadPriority::Kind::RoundRobin:
            return "SCHED_RR " + std::to_string(p.value);
        case AudioThreadPriority::Kind::Nice:
            return "nice " + std::to_string(p.value);
        case AudioThreadPriority::Kind::Normal:
            break;
    }
    return "normal (" + p.notes + ")";
}

}  // namespace qv
