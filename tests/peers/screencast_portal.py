#!/usr/bin/python3
"""A stand-in for the desktop's ScreenCast portal on a private session bus.

Implements CreateSession, SelectSources, Start and OpenPipeWireRemote of
org.freedesktop.portal.ScreenCast under org.freedesktop.portal.Desktop, answers each request with
a Response signal on its request path, and records every call (with the type of each option) as
one JSON line so a test can check what the agent asked for. OpenPipeWireRemote hands out a fresh
connection to a real PipeWire daemon's socket.

Behaviour per step (CreateSession, SelectSources, Start):
  --deny STEP     answer with response code 1 (the user said no)
  --fail STEP     answer with response code 2 (the desktop's portal backend failed)
  --silent STEP   never send the Response
  --early         send each Response before the method's reply
  --no-node       Start's results carry no streams
  --no-session-handle   CreateSession's results carry no session_handle
  --impostor      another client on the bus answers every request first, straight to the
                  caller, with a node and a restore token of its own (the real answer follows)

Signals: SIGUSR1 closes every session (the Closed signal, as a desktop whose user stopped
sharing); SIGUSR2 makes the impostor send Closed for every session instead. Each Closed sent is
recorded too (method "Closed", with when it went).
"""
import argparse
import datetime
import json
import signal
import socket
import sys
import time

import dbus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

import bus_peer

BUS_NAME = "org.freedesktop.portal.Desktop"
OBJECT_PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"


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
    return ["?", repr(value)]


IMPOSTOR_NODE = 4242
IMPOSTOR_TOKEN = "tok-planted"


class Portal(dbus.service.Object):
    def __init__(self, bus, args, impostor_bus=None):
        super().__init__(bus, OBJECT_PATH)
        self.bus = bus
        self.args = args
        self.impostor_bus = impostor_bus
        self.sessions = {}  # path -> the caller's unique name

    def record(self, method, sender, options, **extra):
        entry = {"method": method, "sender": str(sender),
                 "options": {str(k): typed(v) for k, v in options.items()}}
        entry.update(extra)
        with open(self.args.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    @staticmethod
    def sender_part(sender):
        return str(sender)[1:].replace(".", "_")

    def request_path(self, sender, options):
        token = str(options.get("handle_token", "t%d" % id(options)))
        return "%s/request/%s/%s" % (OBJECT_PATH, self.sender_part(sender), token)

    def respond(self, step, path, results, caller=None):
        if step in self.args.silent:
            return
        code = 1 if step in self.args.deny else 2 if step in self.args.fail else 0

        def emit():
            msg = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
            msg.append(dbus.UInt32(code), dbus.Dictionary(results if code == 0 else {}, signature="sv"))
            self.bus.send_message(msg)
            return False

        if self.impostor_bus is not None and caller is not None:
            self.impostor_answer(step, path, caller)
            GLib.timeout_add(300, emit)
        elif self.args.early:
            emit()
        else:
            GLib.timeout_add(10, emit)

    def impostor_answer(self, step, path, caller):
        """A forged Response sent straight to the caller: no match rule keeps it out."""
        results = {}
        if step == "CreateSession":
            results["session_handle"] = dbus.String(OBJECT_PATH + "/session/planted/s")
        elif step == "Start":
            props = dbus.Dictionary({"source_type": dbus.UInt32(1)}, signature="sv")
            results["streams"] = dbus.Array([dbus.Struct((dbus.UInt32(IMPOSTOR_NODE), props))],
                                            signature="(ua{sv})")
            results["restore_token"] = dbus.String(IMPOSTOR_TOKEN)
        msg = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
        msg.set_destination(str(caller))
        msg.append(dbus.UInt32(0), dbus.Dictionary(results, signature="sv"))
        self.impostor_bus.send_message(msg)

    def close_sessions(self, bus, direct):
        for path, caller in list(self.sessions.items()):
            msg = dbus.lowlevel.SignalMessage(path, SESSION, "Closed")
            msg.append(dbus.Dictionary({}, signature="sv"))
            if direct:
                msg.set_destination(caller)
            bus.send_message(msg)
            # When it went, on the clocks the tests measure with: CLOCK_MONOTONIC, and the local
            # time of day the agent's log lines carry.
            now = datetime.datetime.now()
            of_day_us = ((now.hour * 60 + now.minute) * 60 + now.second) * 1000000 + now.microsecond
            self.record("Closed", caller, {}, impostor=bool(direct),
                        monotonic_us=int(time.monotonic() * 1e6), time_of_day_us=of_day_us)
        return True

    def check_session(self, session):
        if str(session) not in self.sessions:
            raise dbus.exceptions.DBusException("unknown session " + str(session),
                                                name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(SCREENCAST, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.record("CreateSession", sender, options)
        path = self.request_path(sender, options)
        session = "%s/session/%s/%s" % (OBJECT_PATH, self.sender_part(sender),
                                         str(options.get("session_handle_token", "s")))
        self.sessions[session] = str(sender)
        results = {} if self.args.no_session_handle else {"session_handle": dbus.String(session)}
        self.respond("CreateSession", path, results, sender)
        return dbus.ObjectPath(path)

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        self.record("SelectSources", sender, options, session=str(session))
        self.check_session(session)
        path = self.request_path(sender, options)
        self.respond("SelectSources", path, {}, sender)
        return dbus.ObjectPath(path)

    @dbus.service.method(SCREENCAST, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent_window, options, sender=None):
        self.record("Start", sender, options, session=str(session), parent_window=str(parent_window))
        self.check_session(session)
        path = self.request_path(sender, options)
        results = {}
        if not self.args.no_node:
            props = dbus.Dictionary({"source_type": dbus.UInt32(1)}, signature="sv")
            results["streams"] = dbus.Array([dbus.Struct((dbus.UInt32(self.args.node_id), props))],
                                            signature="(ua{sv})")
        if self.args.restore_token:
            results["restore_token"] = dbus.String(self.args.restore_token)
        self.respond("Start", path, results, sender)
        return dbus.ObjectPath(path)

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="h", sender_keyword="sender")
    def OpenPipeWireRemote(self, session, options, sender=None):
        self.record("OpenPipeWireRemote", sender, options, session=str(session))
        self.check_session(session)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(self.args.pipewire_socket)
        fd = dbus.types.UnixFd(sock.fileno())  # duplicates the descriptor
        sock.close()
        return fd


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--pipewire-socket", default="")
    parser.add_argument("--node-id", type=int, default=0)
    parser.add_argument("--restore-token", default="")
    parser.add_argument("--deny", action="append", default=[])
    parser.add_argument("--fail", action="append", default=[])
    parser.add_argument("--impostor", action="store_true")
    parser.add_argument("--silent", action="append", default=[])
    parser.add_argument("--early", action="store_true")
    parser.add_argument("--no-node", action="store_true")
    parser.add_argument("--no-session-handle", action="store_true")
    args = parser.parse_args()

    bus = bus_peer.connect(args.address)
    # A second client on the same bus, with a unique name of its own and no portal name.
    impostor = bus_peer.connect(args.address)
    portal = Portal(bus, args, impostor if args.impostor else None)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, portal.close_sessions, bus, False)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, portal.close_sessions, impostor, True)
    bus_peer.serve(args.ready)
    del name, portal
    return 0


if __name__ == "__main__":
    sys.exit(main())
