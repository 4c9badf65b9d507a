#!/usr/bin/env python3
"""Processor time of a start script that only waits.

The script binds a key handler and nothing else (no ADVANCE or UPDATE
handler, no device); a thread of its own ends the run. The measurement reads
the process's user and system time from /proc/<pid>/stat over a window of
WINDOW seconds once the script has started, and reports the share of one core.
Variants: headless (no DISPLAY), with a display (Xvfb) and no device, and with
the display and the `gr` module imported; and a headless start script that
loops over `panel.advanceAll(True)` with one panel open and nothing else
running (no thread, no timer: the measurement ends it with SIGTERM). With the display, two
more: a device window and a key handler (a tool waiting for keys, nothing presented), and
a device window in a panel, drawn every frame, whose window another client destroys
before the measurement (xdotool windowclose; skipped without xdotool). Rounds of the
variants (and of a second program given with --compare, e.g. an older build) are
interleaved.

    bench/idle_cpu.py [--program build/App/zentorix] [--compare other/zentorix]
                      [--rounds 3] [--window 10] [--cpu 3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WAITING = """
import threading
import event
{extra}
def key(*args):
    print("key", args)

event.register(event.KEYDOWN, key)
threading.Timer({seconds}, event.shutdown).start()
print("waiting", flush=True)
"""


DEVICE_WAITING = """
import threading
import event, gr
d = gr.Device()
d.setMetric(gr.METRIC_SIZE_X, 320); d.setMetric(gr.METRIC_SIZE_Y, 240)
d.validate()

def key(*args):
    print("key", args)

event.register(event.KEYDOWN, key)
threading.Timer({seconds}, event.shutdown).start()
print("waiting", flush=True)
"""


PANEL_DEVICE_GONE = """
import os, subprocess, threading
import event, gr, panel
p = panel.Panel('idle-gone', 320, 240)
d = gr.Device()
d.setMetric(gr.METRIC_SIZE_X, 320); d.setMetric(gr.METRIC_SIZE_Y, 240)
p.addGrWindow(d, 'gr', '')
d.validate()
n = [0]

def close_device_window():
    top = subprocess.run(["xdotool", "search", "--name", "^idle-gone$"], capture_output=True,
                         text=True).stdout.split()
    tree = subprocess.run(["xwininfo", "-children", "-id", top[0]], capture_output=True, text=True).stdout
    child = [line.split()[0] for line in tree.splitlines() if line.strip().startswith("0x")]
    subprocess.run(["xdotool", "windowclose", child[0]])
    print("waiting", flush=True)

def advance(s):
    n[0] += 1
    d.clear(gr.CLEAR_COLOR, 0xFF204080)
    d.present()
    if n[0] == 10:
        threading.Thread(target=close_device_window).start()

event.register(event.ADVANCE, advance)
threading.Timer({seconds}, event.shutdown).start()
"""


PANEL_LOOP = """
import panel
p = panel.Panel('idle', 200, 100)
panel.advanceAll(False)
print("waiting", flush=True)
while panel.advanceAll(True):
    pass
"""


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 (1-based); after the ")" split the
    # state is field 0, so they are 11 and 12.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for_line(proc, text, guard):
    end = time.time() + guard
    line = b""
    while time.time() < end:
        line = proc.stdout.readline()
        if not line:
            break
        if text in line.decode(errors="replace"):
            return True
    return False


def measure(program, script, env, window, cpu, terminate=False):
    cmd = [program, script]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        if not wait_for_line(proc, "waiting", 60):
            raise RuntimeError("the script did not start")
        time.sleep(1.0)  # start-up work settles
        before = cpu_seconds(proc.pid)
        t0 = time.monotonic()
        time.sleep(window)
        after = cpu_seconds(proc.pid)
        elapsed = time.monotonic() - t0
        return 100.0 * (after - before) / elapsed
    finally:
        # The script's own timer ends the run a little after the window, or
        # the signal ends a script that waits for nothing that could come.
        if terminate:
            proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_xvfb():
    for n in range(91, 140):
        if os.path.exists("/tmp/.X%d-lock" % n):
            continue
        xvfb = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X%d" % n):
                return xvfb, ":%d" % n
            time.sleep(0.05)
        xvfb.kill()
    raise RuntimeError("no Xvfb")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=os.path.join(here, "..", "build", "App", "zentorix"))
    ap.add_argument("--compare")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--window", type=float, default=10.0)
    ap.add_argument("--cpu", type=int)
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="zx-idle-")
    seconds = args.window + 3.0
    scripts = {}
    for name, extra in (("plain", ""), ("gr", "import gr")):
        path = os.path.join(folder, "wait_%s.py" % name)
        with open(path, "w") as f:
            f.write(WAITING.format(extra=extra, seconds=seconds))
        scripts[name] = path
    for name, text in (("device", DEVICE_WAITING), ("gone", PANEL_DEVICE_GONE)):
        path = os.path.join(folder, "%s.py" % name)
        with open(path, "w") as f:
            f.write(text.format(seconds=seconds))
        scripts[name] = path
    scripts["panel"] = os.path.join(folder, "panel_loop.py")
    with open(scripts["panel"], "w") as f:
        f.write(PANEL_LOOP)

    xvfb, display = start_xvfb()
    base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    variants = [
        ("headless", scripts["plain"], dict(base), False),
        ("display, no device", scripts["plain"], dict(base, DISPLAY=display), False),
        ("display, gr imported", scripts["gr"], dict(base, DISPLAY=display), False),
        ("headless, panel loop", scripts["panel"], dict(base), True),
        ("display, device+keys", scripts["device"], dict(base, DISPLAY=display), False),
    ]
    if shutil.which("xdotool") and shutil.which("xwininfo"):
        variants.append(("display, gone window", scripts["gone"], dict(base, DISPLAY=display), False))
    programs = [("program", os.path.abspath(args.program))]
    if args.compare:
        programs.append(("compare", os.path.abspath(args.compare)))
    results = {}
    try:
        for r in range(args.rounds):
            for vname, script, env, terminate in variants:
                for pname, program in programs:
                    share = measure(program, script, env, args.window, args.cpu, terminate)
                    results.setdefault((pname, vname), []).append(share)
                    print("round %d %-8s %-22s %6.2f %% of a core" % (r + 1, pname, vname, share), flush=True)
    finally:
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(folder, ignore_errors=True)
    print()
    print("%-8s %-22s %8s %8s %8s  (%% of one core over %.0f s, %d rounds)" %
          ("program", "variant", "median", "min", "max", args.window, args.rounds))
    for (pname, vname), values in results.items():
        print("%-8s %-22s %8.2f %8.2f %8.2f" % (pname, vname, statistics.median(values), min(values), max(values)))
    # The gone window's frames are drawn (at the refresh's pace): not idle.
    worst = max(statistics.median(v) for (p, vname), v in results.items()
                if p == "program" and vname != "display, gone window")
    print("goal: under 2 %% of one core while idle: %s (worst median %.2f %%)" %
          ("met" if worst < 2.0 else "NOT met", worst))
    return 0


if __name__ == "__main__":
    sys.exit(main())
