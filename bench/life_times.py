#!/usr/bin/env python3
"""How fast a run of the program ends: the times from a signal (or the event
that ends the run) to the process's exit, measured on the real program.

    bench/life_times.py [path/to/zentorix] [--repeat N]

Cases: a signal while a script thread waits for a timer a minute away (the
threads' grace), a signal during long native calls (voxel smooth and dilate,
mesh relax), a run whose last thread ends, a popup menu without a display,
the device-and-timer script run 16 side by side (exit codes), and with Xvfb
and openbox installed: a signal while the script-error box is up, and the
display killed under a device window. Each line gives the median and the
worst of the repeats in seconds.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--")
                          else os.path.join(os.path.dirname(__file__), "..", "build", "App", "zentorix"))
REPEAT = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 5
GUARD = 120.0


class Run:
    """The program on a script, output to a file."""

    def __init__(self, script, env=None):
        self.dir = tempfile.mkdtemp(prefix="zx-bench-life-")
        with open(os.path.join(self.dir, "start.py"), "w") as f:
            f.write(script)
        full = dict(os.environ)
        full.pop("WAYLAND_DISPLAY", None)
        full.pop("DISPLAY", None)
        full.update(env or {})
        self.out = open(os.path.join(self.dir, "out"), "w+")
        self.start = time.monotonic()
        self.proc = subprocess.Popen([PROGRAM, os.path.join(self.dir, "start.py")], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=full)

    def text(self):
        with open(os.path.join(self.dir, "out")) as f:
            return f.read()

    def wait_for(self, text):
        end = time.monotonic() + GUARD
        while time.monotonic() < end:
            if text in self.text():
                return True
            if self.proc.poll() is not None:
                return text in self.text()
            time.sleep(0.005)
        return False

    def finish(self):
        try:
            code = self.proc.wait(GUARD)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = None
        ended = time.monotonic()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return code, ended


def signal_to_exit(script, signum, env=None, ready="ready", before=None):
    run = Run(script, env)
    if not run.wait_for(ready):
        run.proc.kill()
        return None, None
    if before:
        before()
    sent = time.monotonic()
    run.proc.send_signal(signum)
    code, ended = run.finish()
    return code, ended - sent


def run_time(script, env=None):
    run = Run(script, env)
    code, ended = run.finish()
    return code, ended - run.start


def report(name, samples, expect):
    times = [t for c, t in samples if t is not None]
    codes = sorted({c for c, _ in samples})
    ok = all(c == expect for c, _ in samples)
    if times:
        print(f"{name:58s} median {statistics.median(times):7.3f} s  worst {max(times):7.3f} s  "
              f"codes {codes}{'' if ok else '  (expected %s)' % expect}")
    else:
        print(f"{name:58s} no sample (codes {codes})")


THREAD_WAITS = ("import threading, atexit\natexit.register(print, 'atexit')\n"
                "threading.Timer(60.0, print, ('fired',)).start()\nprint('ready', flush=True)\n")
LONG_CALLS = {
    "voxel smooth(2**31)": "import voxel\nv = voxel.Voxel(8, 8, 8)\nprint('ready', flush=True)\nv.smooth(2**31)\n",
    "voxel dilate(2**31)": "import voxel\nv = voxel.Voxel(8, 8, 8)\nprint('ready', flush=True)\nv.dilate(2**31)\n",
    "mesh relax(2**31)": ("import mesh\nm = mesh.Mesh()\n"
                          "m.set(indices=[0, 1, 2, 0, 2, 3], positions=[(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)])\n"
                          "print('ready', flush=True)\nm.relax(2**31)\n"),
}
THREAD_ENDS = ("import threading, time\n"
               "threading.Thread(target=lambda: time.sleep(0.3)).start()\n")
POPUP = ("import panel\np = panel.Panel('t', 200, 100)\nm = panel.Menu()\nm.addItem(0, 'one', 1)\n"
         "print('chosen', p.menuPopup('', m, 1, 1))\n")
DEVICE_TIMER = """import gr, event, sys, threading, os
dev = gr.Device()
dev.setMetric(gr.METRIC_SIZE_X, 64); dev.setMetric(gr.METRIC_SIZE_Y, 48); dev.validate()
n = {"f": 0}
def advance(s):
    dev.clear(gr.CLEAR_COLOR, 0xFF204080); dev.present(); n["f"] += 1
    if n["f"] == 5:
        timer.cancel(); event.shutdown(); sys.exit(0)
timer = threading.Timer(60.0, lambda: os._exit(3)); timer.daemon = True; timer.start()
event.register(event.ADVANCE, advance)
"""
ERROR_BOX = "print('ready', flush=True)\nraise RuntimeError('boom')\n"
DEVICE_FRAMES = ("import gr, event\nd = gr.Device()\nd.validate()\nn = [0]\n"
                 "def advance(s):\n    d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present(); n[0] += 1\n"
                 "    if n[0] == 5:\n        print('ready', flush=True)\n"
                 "event.register(event.ADVANCE, advance)\n")


def start_display(manager):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            break
        number += c
    os.close(r)
    name = ":" + number.decode().strip()
    wm = None
    if manager:
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=name),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
    return name, xvfb, wm


def box_shown(name):
    end = time.monotonic() + GUARD
    while time.monotonic() < end:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Error$"],
                               env=dict(os.environ, DISPLAY=name), capture_output=True, text=True)
        if found.stdout.strip():
            return True
        time.sleep(0.01)
    return False


def main():
    if not os.path.exists(PROGRAM):
        sys.exit(f"no program at {PROGRAM}")
    print(f"program {PROGRAM}, {REPEAT} repeats")
    for signum, code in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
        report(f"{signal.Signals(signum).name} to exit, a thread waits 60 s",
               [signal_to_exit(THREAD_WAITS, signum) for _ in range(REPEAT)], code)
    for name, script in LONG_CALLS.items():
        for signum, code in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
            report(f"{signal.Signals(signum).name} to exit during {name}",
                   [signal_to_exit(script, signum) for _ in range(REPEAT)], code)
    report("run time, the last thread ends 0.3 s after the start", [run_time(THREAD_ENDS) for _ in range(REPEAT)], 0)
    report("run time, a popup menu without a display", [run_time(POPUP) for _ in range(REPEAT)], 0)
    runs = [Run(DEVICE_TIMER) for _ in range(16)]
    results = [r.finish() for r in runs]
    report("16 side by side: device, daemon timer, sys.exit(0)",
           [(c, e - r.start) for r, (c, e) in zip(runs, results)], 0)
    if shutil.which("Xvfb") and shutil.which("openbox") and shutil.which("xdotool"):
        name, xvfb, wm = start_display(True)
        try:
            for signum, code in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
                report(f"{signal.Signals(signum).name} to exit, script-error box up",
                       [signal_to_exit(ERROR_BOX, signum, {"DISPLAY": name}, before=lambda: box_shown(name))
                        for _ in range(REPEAT)], code)
        finally:
            wm.terminate()
            xvfb.terminate()
            wm.wait()
            xvfb.wait()
        samples = []
        for _ in range(REPEAT):
            name, xvfb, _wm = start_display(False)
            run = Run(DEVICE_FRAMES, {"DISPLAY": name})
            if not run.wait_for("ready"):
                run.proc.kill()
                xvfb.kill()
                continue
            killed = time.monotonic()
            xvfb.kill()
            xvfb.wait()
            code, ended = run.finish()
            samples.append((code, ended - killed))
        report("display killed to exit, device window with frames", samples, 1)
    else:
        print("Xvfb, openbox or xdotool missing: the display cases are skipped")


if __name__ == "__main__":
    main()
