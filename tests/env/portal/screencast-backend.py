#!/usr/bin/python3
"""A ScreenCast backend for the real xdg-desktop-portal frontend in the test session.

It answers like a compositor's backend would, without a dialog, with the PipeWire
node it was told about. Tests steer it through org.morvish.TestPortal at
/org/morvish/TestPortal:
  Configure(a{sv})  keys (all optional, unknown keys refused):
      node (u)        the node id to answer with
      mode (s)        ok | cancel | fail | no_streams | several | no_size | close_session
                      | refuse_sources
                      refuse_sources: SelectSources answers 2, as a backend does that has
                      nothing to offer for the types asked (the frontend then ends the
                      session itself)
      width, height (i)   the stream's size property (default 1920x1080)
      delay (d)       seconds before Start answers
      persist (b)     answer with persist_mode and restore_data (default true)
  Reset()             back to the defaults, the call list emptied
  Calls() -> a(sa{sv})  the calls received from the frontend, oldest first
                        (CreateSession, SelectSources, Start, and Close of a session), each
                        with its options and the session's path as "session_handle" (o)
  Sessions() -> ao      the sessions open now: created, neither closed nor ended
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.impl.portal.desktop.morvish"
IMPL = "org.freedesktop.impl.portal.ScreenCast"
REQUEST = "org.freedesktop.impl.portal.Request"
SESSION = "org.freedesktop.impl.portal.Session"
CONTROL = "org.morvish.TestPortal"
PROPS = "org.freedesktop.DBus.Properties"

MODES = {"ok", "cancel", "fail", "no_streams", "several", "no_size", "close_session",
         "refuse_sources"}
DEFAULTS = {"node": 0, "mode": "ok", "width": 1920, "height": 1080, "delay": 0.0,
            "persist": True}


def plain(value):
    """dbus-python values as a variant-friendly copy for Calls()."""
    if isinstance(value, dbus.Dictionary):
        return dbus.Dictionary({k: plain(v) for k, v in value.items()}, signature="sv")
    return value


class Session(dbus.service.Object):
    def __init__(self, bus, path, sessions, record):
        super().__init__(bus, path)
        self.path = path
        self.sessions = sessions
        self.record = record
        self.closed = False

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.record("Close", {}, self.path)
        self.drop()

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass

    def drop(self):
        if not self.closed:
            self.closed = True
            self.sessions.pop(self.path, None)
            self.remove_from_connection()


class Request(dbus.service.Object):
    def __init__(self, bus, path, on_close):
        super().__init__(bus, path)
        self.on_close = on_close
        self.done = False

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.on_close()
        self.finish()

    def finish(self):
        if not self.done:
            self.done = True
            self.remove_from_connection()


class Backend(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.sessions = {}
        self.config = dict(DEFAULTS)
        self.calls = []
        self.select_options = {}

    # -- properties, read by the frontend once at its start
    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != IMPL:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary({
            "AvailableSourceTypes": dbus.UInt32(1 | 2),
            "AvailableCursorModes": dbus.UInt32(1 | 2 | 4),
            "version": dbus.UInt32(4),
        }, signature="sv")

    @dbus.service.method(PROPS, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        raise dbus.exceptions.DBusException("read-only", name="org.freedesktop.DBus.Error.PropertyReadOnly")

    # -- the ScreenCast backend
    def record(self, method, options, session_handle):
        entry = plain(options)
        entry["session_handle"] = dbus.ObjectPath(session_handle)
        self.calls.append(dbus.Struct((method, entry), signature="sa{sv}"))

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.record("CreateSession", options, session_handle)
        self.sessions[str(session_handle)] = Session(self.bus, str(session_handle), self.sessions,
                                                   self.record)
        return dbus.UInt32(0), dbus.Dictionary({"session_id": "morvish-test"}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectSources(self, handle, session_handle, app_id, options):
        self.record("SelectSources", options, session_handle)
        self.select_options[str(session_handle)] = options
        if self.config["mode"] == "refuse_sources":
            return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oossa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def Start(self, handle, session_handle, app_id, parent_window, options, reply, error):
        self.record("Start", options, session_handle)
        cfg = dict(self.config)
        state = {"answered": False}

        def answer(code, results):
            if state["answered"]:
                return
            state["answered"] = True
            request.finish()
            reply(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))

        request = Request(self.bus, str(handle), lambda: answer(2, {}))

        def respond():
            answer(*self.start_answer(cfg, str(session_handle)))
            if cfg["mode"] == "close_session":
                # Right behind the reply, so that the frontend sees the session
                # closed before the client's next call can reach it.
                self.close_session(str(session_handle))
            return False

        if cfg["delay"] > 0:
            GLib.timeout_add(int(cfg["delay"] * 1000), respond)
        else:
            respond()

    def stream(self, node, cfg, with_size=True):
        props = {"source_type": dbus.UInt32(1), "position": dbus.Struct((0, 0), signature="ii")}
        if with_size:
            props["size"] = dbus.Struct((dbus.Int32(cfg["width"]), dbus.Int32(cfg["height"])),
                                        signature="ii")
        return dbus.Struct((dbus.UInt32(node), dbus.Dictionary(props, signature="sv")),
                           signature="ua{sv}")

    def start_answer(self, cfg, session_handle):
        mode = cfg["mode"]
        if mode == "cancel":
            return 1, {}
        if mode == "fail":
            return 2, {}
        node = cfg["node"]
        if mode == "no_streams":
            streams = []
        elif mode == "several":
            streams = [self.stream(node, cfg), self.stream(node + 1000, cfg)]
        else:
            streams = [self.stream(node, cfg, with_size=(mode != "no_size"))]
        results = {"streams": dbus.Array(streams, signature="(ua{sv})")}
        persist = int(self.select_options.get(session_handle, {}).get("persist_mode", 0))
        if cfg["persist"] and persist:
            results["persist_mode"] = dbus.UInt32(persist)
            results["restore_data"] = dbus.Struct(
                ("morvish-test", dbus.UInt32(1), dbus.UInt32(node, variant_level=1)),
                signature="suv")
        return 0, results

    def close_session(self, session_handle):
        session = self.sessions.get(session_handle)
        if session is not None:
            session.Closed()
            session.drop()
        return False

    def configure(self, options):
        for key, value in options.items():
            key = str(key)
            if key not in DEFAULTS:
                raise dbus.exceptions.DBusException("unknown key " + key,
                                                    name="org.morvish.TestPortal.Error")
            if key == "mode" and str(value) not in MODES:
                raise dbus.exceptions.DBusException("unknown mode " + str(value),
                                                    name="org.morvish.TestPortal.Error")
            self.config[key] = type(DEFAULTS[key])(value)


class Control(dbus.service.Object):
    """The tests' handle on the backend."""

    def __init__(self, bus, backend):
        super().__init__(bus, "/org/morvish/TestPortal")
        self.backend = backend

    @dbus.service.method(CONTROL, in_signature="a{sv}", out_signature="")
    def Configure(self, options):
        self.backend.configure(options)

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Reset(self):
        self.backend.config = dict(DEFAULTS)
        self.backend.calls = []

    @dbus.service.method(CONTROL, in_signature="", out_signature="a(sa{sv})")
    def Calls(self):
        return dbus.Array(self.backend.calls, signature="(sa{sv})")

    @dbus.service.method(CONTROL, in_signature="", out_signature="ao")
    def Sessions(self):
        return dbus.Array([dbus.ObjectPath(p) for p in self.backend.sessions], signature="o")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    backend = Backend(bus)
    control = Control(bus, backend)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    print("ready", flush=True)
    loop.run()
    del name, control


if __name__ == "__main__":
    sys.exit(main())
