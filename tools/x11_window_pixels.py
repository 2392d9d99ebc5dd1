#!/usr/bin/env python3
"""Prints the pixels of an X window's first child window.

Under Wine, what OpenGL (and so Direct2D) draws into a window lands in a
child X window of the window's own X window, which Wine keeps off the
screen; the window's device context and the screen show none of it. The
Windows tests read that child back with this program:

    x11_window_pixels.py WINDOW_ID

WINDOW_ID is the X window (decimal, or hexadecimal with 0x) of a Wine
top-level window. Writes one line "WIDTH HEIGHT", then WIDTH x HEIGHT
pixels, four bytes each (blue, green, red, 0), rows top first. Exits with
1 when the display, the window or its child cannot be read.
"""

import ctypes
import ctypes.util
import sys


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as they are read here.
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


Z_PIXMAP = 2
LSB_FIRST = 0

ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p,
                                 ctypes.c_void_p)


def fail(message):
    sys.stderr.write("x11_window_pixels: %s\n" % message)
    sys.exit(1)


@ERROR_HANDLER
def on_error(display, event):
    # Xlib's own handler ends the program too, but with a less useful text;
    # a window that went away between the calls comes here.
    fail("X error (the window is gone?)")
    return 0


def main():
    if len(sys.argv) != 2:
        fail("usage: x11_window_pixels.py WINDOW_ID")
    try:
        window = int(sys.argv[1], 0)
    except ValueError:
        fail("not a window id: %r" % sys.argv[1])
    path = ctypes.util.find_library("X11")
    if path is None:
        fail("no libX11")
    x = ctypes.CDLL(path)
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XSetErrorHandler.argtypes = [ERROR_HANDLER]
    x.XQueryTree.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
        ctypes.POINTER(ctypes.c_uint)
    ]
    x.XGetGeometry.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
        ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint)
    ]
    x.XGetImage.restype = ctypes.POINTER(XImage)
    x.XGetImage.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
        ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int
    ]
    x.XFree.argtypes = [ctypes.c_void_p]

    display = x.XOpenDisplay(None)
    if not display:
        fail("cannot open the display")
    x.XSetErrorHandler(on_error)

    root = ctypes.c_ulong()
    parent = ctypes.c_ulong()
    children = ctypes.POINTER(ctypes.c_ulong)()
    count = ctypes.c_uint()
    if not x.XQueryTree(display, window, ctypes.byref(root),
                        ctypes.byref(parent), ctypes.byref(children),
                        ctypes.byref(count)):
        fail("cannot list the window's children")
    if count.value == 0:
        fail("the window has no child window")
    child = children[0]
    x.XFree(children)

    gx, gy = ctypes.c_int(), ctypes.c_int()
    width, height = ctypes.c_uint(), ctypes.c_uint()
    border, depth = ctypes.c_uint(), ctypes.c_uint()
    if not x.XGetGeometry(display, child, ctypes.byref(root),
                          ctypes.byref(gx), ctypes.byref(gy),
                          ctypes.byref(width), ctypes.byref(height),
                          ctypes.byref(border), ctypes.byref(depth)):
        fail("cannot read the child's size")
    image = x.XGetImage(display, child, 0, 0, width.value, height.value,
                        0xFFFFFFFF, Z_PIXMAP)
    if not image:
        fail("cannot read the child's pixels")
    img = image.contents
    if img.bits_per_pixel != 32 or img.byte_order != LSB_FIRST:
        fail("pixels of %d bits, byte order %d: not read here" %
             (img.bits_per_pixel, img.byte_order))
    row = img.width * 4
    data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
    out = sys.stdout.buffer
    out.write(b"%d %d\n" % (img.width, img.height))
    for y in range(img.height):
        start = y * img.bytes_per_line
        line = bytearray(data[start:start + row])
        line[3::4] = bytes(img.width)  # the fourth byte means nothing
        out.write(line)
    out.flush()


if __name__ == "__main__":
    main()
