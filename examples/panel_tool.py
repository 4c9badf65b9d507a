# A tool panel over the spinning box (spinning_box.py, imported for its
# scene): sliders for the turning speed and the light's brightness, a colour
# swatch for the background and a check box that pauses the box, all bound to
# panel.Bind cells that the loop reads each frame, with the device's window
# hosted inside the panel. A key pressed over the panel is printed by the
# panel's event callback. Closing the panel ends the run (exit code 0).
#
# ZX_EXAMPLE_FRAMES=n stops by itself after n frames and prints the bound
# values and the view's size. ZX_EXAMPLE_SIZE=WxH sizes the view (and the
# panel around it). Without a display the panel lives in memory and the device draws
# off-screen.
import os
import time

import event
import gr
import panel

os.environ.setdefault("ZX_EXAMPLE_SIZE", "480x360")
import spinning_box as scene  # noqa: E402  (the size above comes first)

speed, brightness, background, paused = panel.Bind(), panel.Bind(), panel.Bind(), panel.Bind()
speed.setFloat(0.8)
brightness.setFloat(1.0)
background.setColor(scene.BACKGROUND)


def on_key(user, kind, code):
    if kind == panel.EVENT_KEYDOWN:
        print("key", code, "over", user, flush=True)


def on_pause(user, control, final):
    print("paused" if paused.getBool() else "running", flush=True)


# The device's view (ZX_EXAMPLE_SIZE, 480 x 360 by default) right of the
# controls, with a margin of 10 pixels around it.
tool = panel.Panel("Zentorix: panel tool", scene.width + 320, max(scene.height + 20, 170), on_key,
                   "the tool panel")
tool.addLabel("title", "", "Spinning box")
tool.place("title", 10, 10, 290, 28)
tool.addSliderGroup("speed", "", "Speed", 0.0, 3.0, speed)
tool.place("speed", 10, 40, 300, 60)
tool.addSliderGroup("light", "", "Light", 0.0, 2.0, brightness)
tool.place("light", 10, 70, 300, 90)
tool.addLabel("bgLabel", "", "Background")
tool.place("bgLabel", 10, 100, 90, 120)
tool.addColor("background", "", background, False)
tool.place("background", 100, 100, 300, 120)
tool.addCheckBox("pause", "", paused)
tool.place("pause", 10, 130, 30, 150)
tool.addLabel("pauseLabel", "", "Pause")
tool.place("pauseLabel", 40, 130, 300, 150)
tool.setCallback("pause", on_pause, None)
try:
    tool.addGrWindow(scene.device, "view", "")
    # Each edge is a relation plus a 16-bit offset: 10 pixels in from the
    # right edge; the view's height from the top.
    in_from_max = panel.PLACE_MAX | (-10 & 0xFFFF)
    tool.place("view", 310, 10, in_from_max, 10 + scene.height)
    # The device takes its new window at its next validation.
    scene.device.validate()
except RuntimeError as error:
    print("the device draws on its own:", error)

limit = int(os.environ.get("ZX_EXAMPLE_FRAMES", "0"))
frames = 0
last = time.monotonic()
while panel.advanceAll(False):
    now = time.monotonic()
    seconds, last = now - last, now
    scene.light.setColor((1.0, 0.95, 0.9), brightness.getFloat())
    scene.BACKGROUND = background.getColorUint()
    scene.frame(0.0 if paused.getBool() else seconds * speed.getFloat())
    frames += 1
    if limit and frames >= limit:
        print("frames", frames, "speed", round(speed.getFloat(), 3), "light", round(brightness.getFloat(), 3),
              "background", hex(background.getColorUint()), "paused", paused.getBool(), "size",
              "%dx%d" % (scene.device.getMetric(gr.METRIC_SIZE_X), scene.device.getMetric(gr.METRIC_SIZE_Y)))
        tool.close()
        limit = 0
event.shutdown()
