# Opens a 640 x 360 window and fades its clear colour through the hues, one
# frame per ADVANCE event. Closing the window ends the run (exit code 0).
# With ZX_EXAMPLE_FRAMES=n in the environment it stops by itself after n
# frames and prints the colour of the last frame as read back from the device
# and the device's size. ZX_EXAMPLE_SIZE=WxH picks another size.
import math
import os

import event
import gr

width, height = (int(v) for v in os.environ.get("ZX_EXAMPLE_SIZE", "640x360").split("x"))
device = gr.Device()
device.setMetric(gr.METRIC_SIZE_X, width)
device.setMetric(gr.METRIC_SIZE_Y, height)
device.setMode(gr.MODE_WINDOWED)
device.setTitle("Zentorix: clear colour")
if not device.validate():
    raise SystemExit("no graphics device")

limit = int(os.environ.get("ZX_EXAMPLE_FRAMES", "0"))
state = {"time": 0.0, "frames": 0}


def advance(elapsed):
    state["time"] += elapsed
    t = state["time"]
    color = (0.5 + 0.5 * math.sin(t), 0.5 + 0.5 * math.sin(t + 2.094), 0.5 + 0.5 * math.sin(t + 4.189), 1.0)
    device.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, color)
    state["frames"] += 1
    if limit and state["frames"] >= limit:
        shot = device.readColorBuffer(gr.FORMAT_ARGB_8888, width, height)
        print("frames", state["frames"], "pixel", hex(shot.getPixel(width // 2, height // 2)),
              "expected", hex(device_color(color)), "size",
              "%dx%d" % (device.getMetric(gr.METRIC_SIZE_X), device.getMetric(gr.METRIC_SIZE_Y)))
        event.shutdown()
    device.present()


def device_color(c):
    # The packing the device applies to a float colour (0xAARRGGBB).
    b = [min(255, int(v * 255)) for v in c]
    return b[3] << 24 | b[0] << 16 | b[1] << 8 | b[2]


event.register(event.ADVANCE, advance)
