#!/usr/bin/python3
"""A stand-in for RealtimeKit (org.freedesktop.RealtimeKit1) on a private bus.

Does what the real service does for MakeThreadRealtime: checks that the thread belongs to the
calling process and that the process bounds its real-time run (RLIMIT_RTTIME no higher than
RTTimeUSecMax), then gives the thread SCHED_RR (with SCHED_RESET_ON_FORK) at the asked priority,
which may not exceed MaxRealtimePriority. Records each call as one JSON line.

  --refuse    answer every MakeThreadRealtime with an error, as a RealtimeKit that says no
"""
import argparse
import json
import os
import resource
import sys

import dbus
import dbus.service

import bus_peer

NAME = "org.freedesktop.RealtimeKit1"
PATH = "/org/freedesktop/RealtimeKit1"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Failed(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


class Kit(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.args = args

    def props(self):
        return {"MaxRealtimePriority": dbus.Int32(self.args.max_priority),
                "MinNiceLevel": dbus.Int32(-15),
                "RTTimeUSecMax": dbus.Int64(self.args.rttime_max)}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props()[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()

    @dbus.service.method(NAME, in_signature="tu", out_signature="", sender_keyword="sender")
    def MakeThreadRealtime(self, thread, priority, sender=None):
        pid = int(self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "GetConnectionUnixProcessID", "s", (sender,)))
        soft, hard = resource.prlimit(pid, resource.RLIMIT_RTTIME)
        entry = {"pid": pid, "thread": int(thread), "priority": int(priority), "rttime_max": hard}
        with open(self.args.record, "a") as f:
            f.write(json.dumps(entry) + "\n")
        if self.args.refuse:
            raise Failed("refused by the stand-in")
        if not os.path.exists("/proc/%d/task/%d" % (pid, int(thread))):
            raise Failed("thread %d is not of process %d" % (int(thread), pid))
        if hard == resource.RLIM_INFINITY or hard > self.args.rttime_max:
            raise Failed("RLIMIT_RTTIME not bounded")
        if int(priority) > self.args.max_priority:
            raise Failed("priority too high")
        os.sched_setscheduler(int(thread), os.SCHED_RR | os.SCHED_RESET_ON_FORK,
                              os.sched_param(int(priority)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--max-priority", type=int, default=20)
    parser.add_argument("--rttime-max", type=int, default=200000)
    parser.add_argument("--refuse", action="store_true")
    args = parser.parse_args()
    bus = bus_peer.connect(args.address)
    kit = Kit(bus, args)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    bus_peer.serve(args.ready)
    del name, kit
    return 0


if __name__ == "__main__":
    sys.exit(main())
