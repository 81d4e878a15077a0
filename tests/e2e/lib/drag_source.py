#!/usr/bin/python3
# A small GTK window that offers the paths given on its command line as "text/uri-list" when a
# drag starts on it, for a scenario that moves the pointer with xdotool.
# Prints "ready <x> <y>" (the centre of the window on the screen) once mapped, then one line per
# drag event: "data", "end" or "failed <reason>", so a swallowed drag can be tried again. Quits
# when killed, or after its time limit whatever happens.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

LIMIT_S = 90
SIZE = 160


def say(line):
    print(line, flush=True)


def main(paths):
    uris = [GLib.filename_to_uri(p, None) for p in paths]
    window = Gtk.Window(title="quen-drag-source")
    window.set_default_size(SIZE, SIZE)
    window.set_keep_above(True)
    window.move(20, 20)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="drag me"))
    window.add(area)
    area.drag_source_set(
        Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY
    )

    def on_get(_widget, _context, data, _info, _time):
        data.set_uris(uris)
        say("data")

    def on_end(_widget, _context):
        say("end")

    def on_failed(_widget, _context, result):
        say(f"failed {result.value_nick}")
        return False

    def on_mapped(_widget, _event):
        # Once the window manager has placed it.
        def report():
            _, x, y = area.get_window().get_origin()
            box = area.get_allocation()
            say(f"ready {x + box.width // 2} {y + box.height // 2}")
            return False

        GLib.timeout_add(300, report)
        return False

    area.connect("drag-data-get", on_get)
    area.connect("drag-end", on_end)
    area.connect("drag-failed", on_failed)
    window.connect("map-event", on_mapped)
    window.connect("destroy", Gtk.main_quit)
    GLib.timeout_add_seconds(LIMIT_S, Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main(sys.argv[1:])
