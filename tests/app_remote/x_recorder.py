#!/usr/bin/env python3
"""A window covering an X display that shows a smooth picture and records what reaches it.

  x_recorder.py LOG PICTURE

Paints PICTURE (an image file of the display's size) and appends one line per event to LOG:
  ready
  key-press KEYSYM STATE / key-release KEYSYM STATE
  button-press N X Y STATE / button-release N X Y STATE
STATE is the event's modifier mask in hex. It takes the keyboard focus and runs until killed.
"""

import sys

from PIL import Image
from Xlib import X, XK, display


# "a", "Delete", "Shift_L": keysyms by their names.
KEYSYM_NAMES = {}
for _name, _value in sorted(vars(XK).items()):
    if _name.startswith("XK_"):
        KEYSYM_NAMES.setdefault(_value, _name[3:])


def main():
    log_path, picture_path = sys.argv[1:3]
    d = display.Display()
    screen = d.screen()
    w, h = screen.width_in_pixels, screen.height_in_pixels
    picture = Image.open(picture_path).convert("RGB").resize((w, h))
    win = screen.root.create_window(0, 0, w, h, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                    background_pixel=screen.black_pixel,
                                    event_mask=(X.ExposureMask | X.KeyPressMask | X.KeyReleaseMask |
                                                X.ButtonPressMask | X.ButtonReleaseMask | X.StructureNotifyMask))
    gc = win.create_gc()
    win.map()
    log = open(log_path, "a", buffering=1)
    ready = False
    while True:
        e = d.next_event()
        if e.type == X.Expose:
            if e.count == 0:
                win.put_pil_image(gc, 0, 0, picture)
                if not ready:
                    win.set_input_focus(X.RevertToParent, X.CurrentTime)
                    d.sync()
                    log.write("ready\n")
                    ready = True
        elif e.type in (X.KeyPress, X.KeyRelease):
            sym = d.keycode_to_keysym(e.detail, 0)
            name = KEYSYM_NAMES.get(sym, "0x%x" % sym)
            kind = "key-press" if e.type == X.KeyPress else "key-release"
            log.write("%s %s %x\n" % (kind, name, e.state))
        elif e.type in (X.ButtonPress, X.ButtonRelease):
            kind = "button-press" if e.type == X.ButtonPress else "button-release"
            log.write("%s %d %d %d %x\n" % (kind, e.detail, e.event_x, e.event_y, e.state))


if __name__ == "__main__":
    main()
