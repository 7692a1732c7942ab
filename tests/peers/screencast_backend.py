#!/usr/bin/python3
"""A desktop's screen-cast backend for the real portal frontend, on a private session bus.

The frontend (Debian's xdg-desktop-portal) finds it through a .portal file and forwards the
agent's calls to it as org.freedesktop.impl.portal.ScreenCast: CreateSession, SelectSources and
Start, each answered in its method reply (response code and results). Start hands out the node
of the test's own PipeWire producer, and with a persist mode asked for also restore data, which
the frontend keeps in its permission store behind a restore token of its own; a later
SelectSources with that token reaches us as the restore data, and then no dialog is needed.

Every call is recorded as one JSON line ("method", "app_id", "options" with the type of each,
and for Start "dialog": whether the user had to be asked); each session's Close and each Closed
sent are recorded too.

Behaviour per step (CreateSession, SelectSources, Start):
  --deny STEP     answer with response code 1 (the user said no)
  --fail STEP     answer with response code 2 (the compositor could not do it)
  --silent STEP   never answer (a dialog nobody attends)
The node comes from --node-file, read at each Start (a compositor makes a new node per cast).

Signals: SIGUSR1 closes every open session (the Closed signal, as when the user stops sharing).
"""
import argparse
import datetime
import json
import signal
import sys
import time

import dbus
import dbus.service
from gi.repository import GLib

import bus_peer

BUS_NAME = "org.freedesktop.impl.portal.desktop.qvtest"
OBJECT_PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.impl.portal.ScreenCast"
SESSION = "org.freedesktop.impl.portal.Session"
RESTORE_VENDOR = "qvtest"
RESTORE_VERSION = 1
SOURCE_MONITOR = 1


def typed(value):
    """A D-Bus value as [signature, plain value] for the record."""
    if isinstance(value, dbus.Boolean):
        return ["b", bool(value)]
    if isinstance(value, (dbus.UInt32, dbus.Int32, dbus.UInt64, dbus.Int64, dbus.Byte)):
        sig = {dbus.UInt32: "u", dbus.Int32: "i", dbus.UInt64: "t", dbus.Int64: "x", dbus.Byte: "y"}
        return [sig[type(value)], int(value)]
    if isinstance(value, dbus.ObjectPath):
        return ["o", str(value)]
    if isinstance(value, dbus.String):
        return ["s", str(value)]
    if isinstance(value, dbus.Struct):
        return ["r", [typed(v) for v in value]]
    return ["?", repr(value)]


def now_fields():
    """When, on the clocks the tests measure with: CLOCK_MONOTONIC, and the local time of day
    that the agent's log lines carry."""
    now = datetime.datetime.now()
    of_day_us = ((now.hour * 60 + now.minute) * 60 + now.second) * 1000000 + now.microsecond
    return {"monotonic_us": int(time.monotonic() * 1e6), "time_of_day_us": of_day_us}


class Session(dbus.service.Object):
    def __init__(self, backend, path):
        super().__init__(backend.bus, path)
        self.backend = backend
        self.path = path
        self.restored = None  # the restore data SelectSources brought, if it was ours
        self.persist_mode = 0

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.backend.record("Close", {}, session=self.path)
        self.backend.forget(self)

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass


class Backend(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, OBJECT_PATH)
        self.bus = bus
        self.args = args
        self.sessions = {}

    def record(self, method, options, **extra):
        entry = {"method": method, "options": {str(k): typed(v) for k, v in options.items()}}
        entry.update(extra)
        with open(self.args.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def forget(self, session):
        if self.sessions.pop(session.path, None) is not None:
            session.remove_from_connection()

    def answer(self, step, results, reply):
        if step in self.args.silent:
            return  # the method reply never comes
        code = 1 if step in self.args.deny else 2 if step in self.args.fail else 0
        reply((dbus.UInt32(code), dbus.Dictionary(results if code == 0 else {}, signature="sv")))

    def close_sessions(self):
        # The frontend still calls Close on each one afterwards: the objects stay until then.
        for session in list(self.sessions.values()):
            session.Closed()
            self.record("Closed", {}, session=session.path, **now_fields())
        return True

    def node_id(self):
        with open(self.args.node_file) as f:
            return int(f.read().strip() or "0")

    @dbus.service.method(SCREENCAST, in_signature="oosa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def CreateSession(self, handle, session_handle, app_id, options, reply, error):
        self.record("CreateSession", options, app_id=str(app_id), session=str(session_handle))
        session = Session(self, str(session_handle))
        self.sessions[session.path] = session
        self.answer("CreateSession", {}, lambda r: reply(*r))

    @dbus.service.method(SCREENCAST, in_signature="oosa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def SelectSources(self, handle, session_handle, app_id, options, reply, error):
        self.record("SelectSources", options, app_id=str(app_id), session=str(session_handle))
        session = self.sessions.get(str(session_handle))
        if session is None:
            error(dbus.exceptions.DBusException("unknown session", name="org.freedesktop.DBus.Error.InvalidArgs"))
            return
        data = options.get("restore_data")
        if data is not None and str(data[0]) == RESTORE_VENDOR and int(data[1]) == RESTORE_VERSION:
            session.restored = str(data[2])
        session.persist_mode = int(options.get("persist_mode", 0))
        self.answer("SelectSources", {}, lambda r: reply(*r))

    @dbus.service.method(SCREENCAST, in_signature="oossa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def Start(self, handle, session_handle, app_id, parent_window, options, reply, error):
        session = self.sessions.get(str(session_handle))
        self.record("Start", options, app_id=str(app_id), session=str(session_handle),
                    parent_window=str(parent_window), dialog=session is None or session.restored is None)
        if session is None:
            error(dbus.exceptions.DBusException("unknown session", name="org.freedesktop.DBus.Error.InvalidArgs"))
            return
        props = dbus.Dictionary({"source_type": dbus.UInt32(SOURCE_MONITOR)}, signature="sv")
        results = {"streams": dbus.Array([dbus.Struct((dbus.UInt32(self.node_id()), props))],
                                         signature="(ua{sv})")}
        if session.persist_mode > 0:
            results["persist_mode"] = dbus.UInt32(min(session.persist_mode, 2))
            results["restore_data"] = dbus.Struct(
                (RESTORE_VENDOR, dbus.UInt32(RESTORE_VERSION), dbus.String("monitor-0", variant_level=1)),
                signature="suv")
        self.answer("Start", results, lambda r: reply(*r))

    # The frontend reads these once, when it starts.
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != SCREENCAST:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary({"AvailableSourceTypes": dbus.UInt32(SOURCE_MONITOR),
                                "AvailableCursorModes": dbus.UInt32(1 | 2 | 4),
                                "version": dbus.UInt32(4)}, signature="sv")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--node-file", required=True)
    parser.add_argument("--deny", action="append", default=[])
    parser.add_argument("--fail", action="append", default=[])
    parser.add_argument("--silent", action="append", default=[])
    args = parser.parse_args()

    bus = bus_peer.connect(args.address)
    backend = Backend(bus, args)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, backend.close_sessions)
    bus_peer.serve(args.ready)
    del name, backend
    return 0


if __name__ == "__main__":
    sys.exit(main())
