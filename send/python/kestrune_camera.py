"""Send frames to the Kestrune virtual camera from Python.

    import numpy as np
    from kestrune_camera import Camera

    with Camera(1280, 720, 30) as cam:          # channel '0', frames as OpenCV hands them (BGR)
        while True:
            frame = np.zeros((720, 1280, 3), np.uint8)
            cam.send(frame)
            cam.sleep_until_next_frame()

A thin ctypes layer over the sender library (Kestrune_Bridge_Send_x64.dll on Windows,
libkestrune_bridge_send.so elsewhere), found beside this file, through the environment variable
KESTRUNE_SEND_LIBRARY, or on the system's library path. No compiler is needed.
"""

import ctypes
import os
import sys
import time

import numpy as np

__all__ = ["Camera", "SendError", "FORMATS"]

# Pixel layouts of HxWx4 / HxWx3 arrays (and the YUV layouts for raw buffers).
FORMATS = {"bgra": 1, "bgrx": 2, "bgr": 3, "rgba": 4, "yuy2": 5, "uyvy": 6, "nv12": 7, "i420": 8, "rgb": 9}
_CHANNELS = {"bgra": 4, "bgrx": 4, "bgr": 3, "rgba": 4, "rgb": 3}
_DROPPED = 1
_TIME_AUTO = -(2**63)


class SendError(RuntimeError):
    """A call of the sender library failed; .code holds its result code."""

    def __init__(self, code, text):
        super().__init__("%s (code %d)" % (text, code))
        self.code = code


def _library_names():
    if sys.platform == "win32":
        return ["Kestrune_Bridge_Send_x64.dll"]
    return ["libkestrune_bridge_send.so"]


def _load():
    explicit = os.environ.get("KESTRUNE_SEND_LIBRARY")
    candidates = [explicit] if explicit else []
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _library_names():
        candidates += [os.path.join(here, name), name]
    last = None
    for path in candidates:
        try:
            lib = ctypes.CDLL(path)
            break
        except OSError as e:
            last = e
    else:
        raise OSError("the Kestrune sender library was not found: %s" % last)
    sender_p = ctypes.c_void_p
    i32, i64 = ctypes.c_int32, ctypes.c_int64
    lib.kb_sender_open.argtypes = [ctypes.c_uint16, i32, i32, i32, i32, ctypes.POINTER(sender_p)]
    lib.kb_sender_open.restype = ctypes.c_int
    lib.kb_sender_send.argtypes = [sender_p, ctypes.c_void_p, i32, i32, i64]
    lib.kb_sender_send.restype = ctypes.c_int
    lib.kb_sender_close.argtypes = [sender_p]
    lib.kb_sender_close.restype = ctypes.c_int
    lib.kb_sender_free.argtypes = [sender_p]
    lib.kb_sender_free.restype = None
    lib.kb_sender_reader_count.argtypes = [sender_p, ctypes.POINTER(i32)]
    lib.kb_sender_reader_count.restype = ctypes.c_int
    lib.kb_sender_published_size.argtypes = [sender_p, ctypes.POINTER(i32), ctypes.POINTER(i32)]
    lib.kb_sender_published_size.restype = ctypes.c_int
    lib.kb_send_error_text.argtypes = [ctypes.c_int]
    lib.kb_send_error_text.restype = ctypes.c_char_p
    return lib


_lib = None


def _library():
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


def _channel_code(channel):
    if isinstance(channel, str):
        if len(channel) != 1:
            raise ValueError("a channel is one character, such as '0', or a 16-bit code")
        return ord(channel)
    code = int(channel)
    if not 0 < code <= 0xFFFF:
        raise ValueError("a channel code is 1 to 0xFFFF")
    return code


class Camera:
    """A sender on one bridge channel: frames of width x height at fps frames a second.

    fmt says how the arrays given to send() hold their pixels: "bgr" (HxWx3, OpenCV's order),
    "rgb" (HxWx3, as imaging libraries such as Pillow hand them), "rgba" or "bgra"/"bgrx" (HxWx4;
    alpha is ignored), or "yuy2"/"uyvy" (HxWx2 or H x 2W bytes). fps may be a fraction (30000/1001
    as a float or a (numerator, denominator) pair).
    """

    def __init__(self, width, height, fps=30, channel="0", fmt="bgr"):
        if fmt not in FORMATS:
            raise ValueError("unknown fmt %r; one of %s" % (fmt, ", ".join(sorted(FORMATS))))
        if fmt in ("nv12", "i420"):
            raise ValueError("planar layouts go through the C library's kb_sender_send_planes")
        if isinstance(fps, tuple):
            num, den = int(fps[0]), int(fps[1])
        else:
            num, den = int(round(float(fps) * 1000)), 1000
        self.width, self.height, self.fmt = int(width), int(height), fmt
        self._lib = _library()
        self._sender = ctypes.c_void_p()
        self._check(self._lib.kb_sender_open(_channel_code(channel), self.width, self.height, num, den,
                                             ctypes.byref(self._sender)))
        self._period = den / num
        self._next = time.monotonic()
        self.frames_sent = 0
        self.frames_dropped = 0

    def _check(self, code):
        if code < 0:
            raise SendError(code, self._lib.kb_send_error_text(code).decode())
        return code

    def _array(self, frame):
        a = np.asarray(frame)
        if a.dtype != np.uint8:
            raise TypeError("frames are uint8 arrays, not %s" % a.dtype)
        if self.fmt in _CHANNELS:
            shape = (self.height, self.width, _CHANNELS[self.fmt])
        else:
            shape = (self.height, self.width, 2) if a.ndim == 3 else (self.height, self.width * 2)
        if a.shape != shape:
            raise ValueError("frame of shape %s, expected %s" % (a.shape, shape))
        # Rows of whole pixels, pixels of adjacent bytes: any other view is copied once.
        if a.strides[-1] != 1 or (a.ndim == 3 and a.strides[1] != a.shape[2]) or a.strides[0] == 0:
            a = np.ascontiguousarray(a)
        return a

    @staticmethod
    def _buffer(a):
        """The address of the rows' first byte in memory and the signed row stride: an upside-down
        view (negative stride) is a bottom-up buffer that starts at its last row."""
        if a.strides[0] < 0:
            return a.ctypes.data + (a.shape[0] - 1) * a.strides[0], a.strides[0]
        return a.ctypes.data, a.strides[0]

    def send(self, frame, timestamp=None):
        """Publishes one frame; returns False when the bridge had no block for it (dropped).

        timestamp: the frame's start time in seconds; None counts frames at the rate."""
        if self._sender is None:
            raise SendError(-10, "the camera is closed")
        a = self._array(frame)
        stamp = _TIME_AUTO if timestamp is None else int(round(timestamp * 1e7))
        address, stride = self._buffer(a)
        code = self._check(self._lib.kb_sender_send(self._sender, address, FORMATS[self.fmt], int(stride), stamp))
        if code == _DROPPED:
            self.frames_dropped += 1
            return False
        self.frames_sent += 1
        return True

    def sleep_until_next_frame(self):
        """Sleeps until the next frame is due at the camera's rate (a late caller does not sleep)."""
        self._next += self._period
        now = time.monotonic()
        if self._next > now:
            time.sleep(self._next - now)
        else:
            self._next = now  # too late: start the count again instead of bursting

    @property
    def readers(self):
        """Readers attached to the channel now."""
        n = ctypes.c_int32()
        self._check(self._lib.kb_sender_reader_count(self._sender, ctypes.byref(n)))
        return n.value

    def close(self):
        """Marks the channel stopped and without owner; the camera cannot send afterwards."""
        if self._sender is not None:
            self._lib.kb_sender_free(self._sender)
            self._sender = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
