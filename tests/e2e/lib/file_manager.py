#!/usr/bin/python3
# A file manager on the session bus: owns org.freedesktop.FileManager1 and prints
# "shown <uris as JSON>" for every ShowItems call. With "--silent" it never answers a call; with
# "--record <file>" it appends its lines to that file too (when a bus starts it on demand).
# Prints "ready" once it owns the name; quits when killed, or after its time limit.
import json
import sys

from gi.repository import Gio, GLib

LIMIT_S = 120
NAME = "org.freedesktop.FileManager1"
XML = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg direction="in" type="as"/><arg direction="in" type="s"/></method>
</interface></node>"""


RECORD = sys.argv[sys.argv.index("--record") + 1] if "--record" in sys.argv[1:-1] else None


def say(line):
    print(line, flush=True)
    if RECORD:
        with open(RECORD, "a", encoding="utf-8") as out:
            out.write(line + "\n")


def main(silent):
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    unanswered = []

    def on_call(_bus, _sender, _path, _interface, method, parameters, invocation):
        uris, _startup = parameters.unpack()
        say("shown " + json.dumps(uris))
        if silent:
            unanswered.append(invocation)  # kept, so no answer is ever sent
        else:
            invocation.return_value(None)

    def on_bus(bus, _name):
        bus.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)

    def on_name(_bus, _name):
        say("ready")

    def on_lost(_bus, _name):
        say("failed name lost")
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    GLib.timeout_add_seconds(LIMIT_S, loop.quit)
    loop.run()


if __name__ == "__main__":
    main("--silent" in sys.argv[1:])
