#!/usr/bin/env python3
"""Pacing and peak memory of headless frames.

Runs examples/demo.py without a display (surfaceless EGL) at 1280 x 720 for a
number of frames, in two kinds of runs whose rounds are interleaved:
  paced     - the demo as it is;
  readback  - the same with a read-back of the colour buffer every frame,
              which waits for each frame before the next one starts.
Each run stamps every ADVANCE event (a handler bound before the demo's own)
and reports the longest gap between ADVANCE events after the first ten
frames against the median gap, and the process's peak resident memory
(VmHWM). Goals: longest gap <= 3x the median gap in the paced runs, and the
paced runs' peak memory within 5 % of the read-back runs'.

    bench/frame_pacing.py [--program build/App/zentorix] [--compare old/zentorix]
                          [--rounds 4] [--frames 300] [--cpus 0-3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

WRAPPER = r'''
import os, sys, time
import event, gr

DEMO = {demo!r}
READBACK = {readback!r}
W, H = {width}, {height}
stamps = []
devices = []
_device = gr.Device

def _capture(*args, **kwargs):
    d = _device(*args, **kwargs)
    devices.append(d)
    return d

gr.Device = _capture

def stamp(seconds):
    stamps.append(time.monotonic())
    if READBACK and devices:
        devices[0].readColorBuffer(gr.FORMAT_ARGB_8888, W, H)

def report():
    gaps = [b - a for a, b in zip(stamps[10:], stamps[11:])]
    hwm = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    if gaps:
        print("PACING frames %d median_ms %.3f max_ms %.3f hwm_kb %d" %
              (len(stamps), 1000 * statistics.median(gaps), 1000 * max(gaps), hwm), flush=True)

import statistics
event.register(event.ADVANCE, stamp)
event.register(event.DESTROY, report)
__file__ = DEMO
exec(compile(open(DEMO).read(), DEMO, "exec"))
'''


def run(program, script, frames, width, height, cpus):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["ZX_EXAMPLE_FRAMES"] = str(frames)
    env["ZX_EXAMPLE_SIZE"] = "%dx%d" % (width, height)
    cmd = [program, script]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900).stdout
    for line in out.decode(errors="replace").splitlines():
        if line.startswith("PACING "):
            f = line.split()
            return {"frames": int(f[2]), "median": float(f[4]), "max": float(f[6]), "hwm": int(f[8])}
    raise RuntimeError("no report from the run:\n" + out.decode(errors="replace")[-2000:])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=os.path.join(here, "..", "build", "App", "zentorix"))
    ap.add_argument("--compare")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--cpus", default="")
    args = ap.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    demo = os.path.abspath(os.path.join(here, "..", "examples", "demo.py"))
    folder = tempfile.mkdtemp(prefix="zx-pacing-")
    scripts = {}
    for kind, readback in (("paced", False), ("readback", True)):
        path = os.path.join(folder, "pacing_%s.py" % kind)
        with open(path, "w") as f:
            f.write(WRAPPER.format(demo=demo, readback=readback, width=width, height=height))
        scripts[kind] = path
    programs = [("program", os.path.abspath(args.program))]
    if args.compare:
        programs.append(("compare", os.path.abspath(args.compare)))
    results = {}
    try:
        run(programs[0][1], scripts["paced"], 12, width, height, args.cpus)  # makes the demo's package
        for r in range(args.rounds):
            for pname, program in programs:
                for kind in ("paced", "readback"):
                    res = run(program, scripts[kind], args.frames, width, height, args.cpus)
                    res["ratio"] = res["max"] / res["median"] if res["median"] > 0 else float("inf")
                    results.setdefault((pname, kind), []).append(res)
                    print("round %d %-8s %-9s median gap %7.2f ms  longest %7.2f ms  (%.2fx)  peak %7.1f MB" %
                          (r + 1, pname, kind, res["median"], res["max"], res["ratio"], res["hwm"] / 1024.0),
                          flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print()
    for pname, _ in programs:
        paced = results[(pname, "paced")]
        back = results[(pname, "readback")]
        ratios = [x["ratio"] for x in paced]
        mem = [p["hwm"] / b["hwm"] for p, b in zip(paced, back)]
        print("%s: longest/median gap, paced runs: median %.2fx (%.2f-%.2f); goal <= 3x: %s" %
              (pname, statistics.median(ratios), min(ratios), max(ratios),
               "met" if max(ratios) <= 3.0 else "NOT met in every run"))
        print("%s: peak memory paced/readback: median %.3f (%.3f-%.3f); paced %.1f MB, readback %.1f MB; "
              "goal within 5 %%: %s" %
              (pname, statistics.median(mem), min(mem), max(mem),
               statistics.median(p["hwm"] for p in paced) / 1024.0,
               statistics.median(b["hwm"] for b in back) / 1024.0,
               "met" if abs(statistics.median(mem) - 1.0) <= 0.05 else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
