"""What the D-Bus stand-ins share: a connection to the test's private bus, and a main loop that
tells the test it is up (its pid in the ready file, which appears whole) and ends on SIGTERM."""
import os
import signal

import dbus
import dbus.bus
import dbus.mainloop.glib
from gi.repository import GLib


def connect(address):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    return dbus.bus.BusConnection(address)


def serve(ready_path):
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    tmp = ready_path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(os.getpid()))
    os.rename(tmp, ready_path)
    loop.run()
