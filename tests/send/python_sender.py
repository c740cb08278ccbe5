"""Child of send_python_test: sends frames through the Python module when told to.

usage: python_sender.py <channel code> <width> <height> <fmt> <frames>
Prints "open" once the camera is open, then for each line read from stdin sends the next frame
and prints "sent <k> <True|False>"; ends with "closed". Frame k holds, at row y, column x and
channel c, the byte (3 x + 7 y + 11 c + 13 k) mod 256; every third frame is handed over as a view
with longer rows, every third as an upside-down view of an upside-down array.
"""
import sys

import numpy as np

from kestrune_camera import Camera, SendError


def picture(k, width, height, channels):
    y, x, c = np.meshgrid(np.arange(height), np.arange(width), np.arange(channels), indexing="ij")
    return ((3 * x + 7 * y + 11 * c + 13 * k) % 256).astype(np.uint8)


def main():
    code, width, height, fmt, frames = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    channels = 3 if fmt in ("bgr", "rgb") else 4
    with Camera(width, height, 30, channel=code, fmt=fmt) as cam:
        try:
            Camera(width, height, 30, channel=code, fmt=fmt)
            print("second camera opened", flush=True)
            return 1
        except SendError as e:
            if e.code != -6:
                print("second camera: %s" % e, flush=True)
                return 1
        try:
            cam.send(np.zeros((height, width + 2, channels), np.uint8))
            print("a frame of the wrong shape was taken", flush=True)
            return 1
        except ValueError:
            pass
        print("open", flush=True)
        for k in range(frames):
            if not sys.stdin.readline():
                return 1
            pic = picture(k, width, height, channels)
            if k % 3 == 1:
                wide = np.zeros((height, width + 5, channels), np.uint8)
                wide[:, :width] = pic
                frame = wide[:, :width]
            elif k % 3 == 2:
                frame = np.flipud(np.ascontiguousarray(np.flipud(pic)))
            else:
                frame = pic
            ok = cam.send(frame)
            cam.sleep_until_next_frame()
            print("sent %d %s" % (k, ok), flush=True)
    try:
        cam.send(picture(0, width, height, channels))
        print("a closed camera sent", flush=True)
        return 1
    except SendError:
        pass
    print("closed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
