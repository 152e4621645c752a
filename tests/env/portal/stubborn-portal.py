#!/usr/bin/python3
"""A ScreenCast portal (org.freedesktop.portal.Desktop itself, no frontend) for a private bus,
which leaves chosen calls without an answer, as a portal does whose compositor or PipeWire
hangs. Usage: stubborn-portal.py MODE
  silent   answers only the version property: CreateSession and Close get no reply
  remote   runs the exchange up to Start, then leaves OpenPipeWireRemote unanswered
  mute-fd  answers OpenPipeWireRemote with a socket whose other end never speaks
Prints "ready" once it owns its name, then one line per call received:
"<Method> <path>" (the session's path for Close, the request's for a request's Close).
"""
import socket
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DEST = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
PROPS = "org.freedesktop.DBus.Properties"
NODE = 4242


def note(*words):
    print(" ".join(str(w) for w in words), flush=True)


def sender_element(sender):
    return sender.lstrip(":").replace(".", "_")


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        note("RequestClose", self.path)


class Session(dbus.service.Object):
    def __init__(self, bus, path, mode):
        super().__init__(bus, path)
        self.path = path
        self.mode = mode

    @dbus.service.method(SESSION, in_signature="", out_signature="",
                         async_callbacks=("reply", "error"))
    def Close(self, reply, error):
        note("Close", self.path)
        if self.mode != "silent":
            reply()


class Portal(dbus.service.Object):
    def __init__(self, bus, mode):
        super().__init__(bus, PATH)
        self.bus = bus
        self.mode = mode
        self.held = []  # replies never sent, kept so that they are not dropped
        self.objects = []
        self.peers = []

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return dbus.UInt32(4, variant_level=1)

    def request(self, sender, options, method, reply, results=None):
        path = "%s/request/%s/%s" % (PATH, sender_element(sender), options["handle_token"])
        note(method, path)
        if self.mode == "silent":
            self.held.append(reply)
            return
        req = Request(self.bus, path)
        self.objects.append(req)
        reply(dbus.ObjectPath(path))

        def answer():
            req.Response(dbus.UInt32(0), dbus.Dictionary(results or {}, signature="sv"))
            return False
        GLib.idle_add(answer)

    @dbus.service.method(SCREENCAST, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def CreateSession(self, options, sender, reply, error):
        session = "%s/session/%s/%s" % (PATH, sender_element(sender),
                                        options["session_handle_token"])
        self.objects.append(Session(self.bus, session, self.mode))
        self.request(sender, options, "CreateSession", reply,
                     {"session_handle": dbus.String(session)})

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="o",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def SelectSources(self, session, options, sender, reply, error):
        self.request(sender, options, "SelectSources", reply)

    @dbus.service.method(SCREENCAST, in_signature="osa{sv}", out_signature="o",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def Start(self, session, parent, options, sender, reply, error):
        stream = dbus.Struct((dbus.UInt32(NODE), dbus.Dictionary({}, signature="sv")),
                             signature="ua{sv}")
        self.request(sender, options, "Start", reply,
                     {"streams": dbus.Array([stream], signature="(ua{sv})")})

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="h",
                         async_callbacks=("reply", "error"))
    def OpenPipeWireRemote(self, session, options, reply, error):
        note("OpenPipeWireRemote", session)
        if self.mode != "mute-fd":
            self.held.append(reply)
            return
        ours, theirs = socket.socketpair()
        self.peers.append(ours)
        reply(dbus.types.UnixFd(theirs))
        theirs.close()


def main():
    mode = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, mode)
    name = dbus.service.BusName(DEST, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    note("ready")
    loop.run()
    del name, portal


if __name__ == "__main__":
    sys.exit(main())
