#!/usr/bin/env python3
# How much processor time examples/curve_editor.py takes while it sits idle:
# it runs on an Xvfb of its own (with a fresh cache folder, so it makes its
# music first), waits until its window is up and its start-up work is done,
# then measures the process's user and system time over 10 s of wall time.
# The goal is under 2 % of one core.
#
#   bench/curve_editor_idle.py [path/to/zentorix] [seconds]
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "App", "zentorix")
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
ticks = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime


def window_up(display):
    found = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=display),
                           capture_output=True, text=True).stdout
    return "Curve editor" in found


work = tempfile.mkdtemp(prefix="zx-curve-idle-")
read_end, write_end = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                        pass_fds=[write_end], stderr=subprocess.DEVNULL)
os.close(write_end)
display = ":" + os.read(read_end, 32).decode().strip()
os.close(read_end)
editor = None
try:
    env = dict(os.environ, DISPLAY=display, XDG_CACHE_HOME=work)
    env.pop("WAYLAND_DISPLAY", None)
    editor = subprocess.Popen([program, os.path.join(root, "examples", "curve_editor.py")], env=env,
                              stdout=subprocess.DEVNULL)
    deadline = time.time() + 120
    while not window_up(display):
        if editor.poll() is not None or time.time() > deadline:
            sys.exit("the editor's window did not open")
        time.sleep(0.2)
    # Let the start-up work (the first paint, the music's samples) finish:
    # wait until a whole second passes with under 5 % of a core used.
    while True:
        before = cpu_seconds(editor.pid)
        time.sleep(1.0)
        if cpu_seconds(editor.pid) - before < 0.05 or time.time() > deadline:
            break
    start_cpu, start = cpu_seconds(editor.pid), time.monotonic()
    time.sleep(seconds)
    used, wall = cpu_seconds(editor.pid) - start_cpu, time.monotonic() - start
    print("curve editor idle: %.3f s of processor time in %.1f s: %.2f %% of one core" %
          (used, wall, 100.0 * used / wall))
finally:
    if editor and editor.poll() is None:
        editor.terminate()
        editor.wait(30)
    xvfb.terminate()
    xvfb.wait(30)
    shutil.rmtree(work, ignore_errors=True)
