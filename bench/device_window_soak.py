#!/usr/bin/env python3
"""Memory of device windows made and dropped while another stays open.

On one Xvfb started here, the program opens a 64 x 48 device window and
keeps it; then, N times, it makes a second windowed device, validates it,
clears and presents once, and drops it, and reports the growth of its
resident set over the N cycles (after 20 warm-up cycles). Two forms: the
cycles in one loop of the start script (nothing pumps the window layer's
events in between) and one cycle per ADVANCE event.

    bench/device_window_soak.py [path/to/zentorix] [--cycles N]

Each line: the form, the growth in KB over N cycles and per cycle.
"""
import os
import subprocess
import sys
import tempfile
import time

args = [a for a in sys.argv[1:]]
cycles = 600
if "--cycles" in args:
    at = args.index("--cycles")
    cycles = int(args[at + 1])
    del args[at:at + 2]
PROGRAM = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), "..", "build", "App",
                                                               "zentorix"))

COMMON = """import gr, os, event
n = int(os.environ['CYCLES'])
def rss():
    for line in open('/proc/self/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
def made():
    d = gr.Device()
    d.setMetric(gr.METRIC_SIZE_X, 64); d.setMetric(gr.METRIC_SIZE_Y, 48); d.setMode(gr.MODE_WINDOWED)
    d.validate(); d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present()
    return d
kept = made()
"""
LOOP = COMMON + """for i in range(20):
    b = made(); del b
start = rss()
for i in range(n):
    b = made(); del b
print('grown', rss() - start, flush=True)
event.shutdown()
"""
STEPS = COMMON + """state = {'i': 0, 'start': 0}
def advance(dt):
    b = made(); del b
    state['i'] += 1
    if state['i'] == 20:
        state['start'] = rss()
    if state['i'] == n + 20:
        print('grown', rss() - state['start'], flush=True)
        event.shutdown()
event.register(event.ADVANCE, advance)
"""


def free_display():
    for n in range(90, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise SystemExit("no free display number")


def main():
    number = free_display()
    xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists("/tmp/.X11-unix/X%d" % number):
            if xvfb.poll() is not None:
                raise SystemExit("Xvfb did not start")
            time.sleep(0.05)
        env = dict(os.environ, DISPLAY=":%d" % number, CYCLES=str(cycles))
        env.pop("WAYLAND_DISPLAY", None)
        with tempfile.TemporaryDirectory() as folder:
            for name, script in (("script loop", LOOP), ("one per ADVANCE", STEPS)):
                path = os.path.join(folder, "soak.py")
                with open(path, "w") as f:
                    f.write(script)
                out = subprocess.run([PROGRAM, path], env=env, capture_output=True, text=True).stdout
                grown = [int(line.split()[1]) for line in out.splitlines() if line.startswith("grown ")]
                if not grown:
                    print(name, "failed:", out[-500:])
                    continue
                print("%-16s %6d KB over %d cycles, %.1f KB a cycle" % (name, grown[0], cycles, grown[0] / cycles))
    finally:
        xvfb.terminate()
        xvfb.wait()


main()
