#!/usr/bin/env python3
"""Frame rate of a windowed clear-and-present against a bare EGL program.

On one Xvfb started here, rounds interleave:
  host  - a start script that opens a 1280 x 720 device window and, on every
          ADVANCE event, clears and presents (interpreter and event step
          included); frames counted over the measuring window;
  bare  - a bare EGL program (this script through ctypes: libX11, libEGL,
          libGL) that clears and swaps a window of the same size.
  swap  - (with --swap) the host again, presenting through the GL driver's
          window surface (ZX_GL_WINDOW_SURFACE=1), as it did before frames
          were put as images on a software rasteriser.
The goal: host >= 0.8x bare. Reports each round, the medians and the ratio's
spread (ratios of the rounds' pairs), and the machine's load around the run.
The order of the sides turns each round; --cpus pins the measured programs,
--xvfb-cpus the server (both do the frame's work: keep them apart).

    bench/window_present.py [--program build/App/zentorix] [--rounds 5]
                            [--seconds 4] [--cpus 2,3] [--xvfb-cpus 4] [--swap]
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

HOST = r'''
import os, time
import event, gr

SECONDS = {seconds}
device = gr.Device()
device.setMetric(gr.METRIC_SIZE_X, 1280)
device.setMetric(gr.METRIC_SIZE_Y, 720)
device.setMode(gr.MODE_WINDOWED)
if not device.validate():
    raise SystemExit("no graphics device")
state = {{"frames": 0, "start": None}}

def advance(elapsed):
    device.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, (0.2, 0.4, 0.6, 1.0))
    device.present()
    now = time.monotonic()
    state["frames"] += 1
    if state["frames"] == 30:
        state["start"] = now
        state["base"] = state["frames"]
    elif state["start"] is not None and now - state["start"] >= SECONDS:
        print("FPS %.3f" % ((state["frames"] - state["base"]) / (now - state["start"])), flush=True)
        event.shutdown()

event.register(event.ADVANCE, advance)
'''

BARE = r'''
import ctypes, sys, time
W, H, SECONDS = 1280, 720, {seconds}
x11 = ctypes.CDLL("libX11.so.6")
egl = ctypes.CDLL("libEGL.so.1")
gl = ctypes.CDLL("libGL.so.1")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x11.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
egl.eglGetProcAddress.restype = ctypes.c_void_p
egl.eglGetProcAddress.argtypes = [ctypes.c_char_p]
GetPlatformDisplay = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p, ctypes.c_void_p)(
    egl.eglGetProcAddress(b"eglGetPlatformDisplayEXT"))
egl.eglInitialize.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
egl.eglBindAPI.argtypes = [ctypes.c_uint]
egl.eglChooseConfig.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_void_p),
                                ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
egl.eglCreateContext.restype = ctypes.c_void_p
egl.eglCreateContext.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
egl.eglCreateWindowSurface.restype = ctypes.c_void_p
egl.eglCreateWindowSurface.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
egl.eglMakeCurrent.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
egl.eglSwapBuffers.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
egl.eglSwapInterval.argtypes = [ctypes.c_void_p, ctypes.c_int]
gl.glClearColor.argtypes = [ctypes.c_float] * 4
gl.glClear.argtypes = [ctypes.c_uint]

dpy = x11.XOpenDisplay(None)
win = x11.XCreateSimpleWindow(dpy, x11.XDefaultRootWindow(dpy), 0, 0, W, H, 0, 0, 0)
x11.XMapWindow(dpy, win)
x11.XSync(dpy, 0)
EGL_PLATFORM_X11_KHR = 0x31D5
ed = GetPlatformDisplay(EGL_PLATFORM_X11_KHR, dpy, None)
egl.eglInitialize(ed, None, None)
egl.eglBindAPI(0x30A2)  # EGL_OPENGL_API
attrs = (ctypes.c_int * 11)(0x3033, 0x0004, 0x3040, 0x0008, 0x3024, 8, 0x3023, 8, 0x3022, 8, 0x3038)
config = ctypes.c_void_p()
n = ctypes.c_int()
egl.eglChooseConfig(ed, attrs, ctypes.byref(config), 1, ctypes.byref(n))
ctx = egl.eglCreateContext(ed, config, None, (ctypes.c_int * 1)(0x3038))
surf = egl.eglCreateWindowSurface(ed, config, win, None)
egl.eglMakeCurrent(ed, surf, surf, ctx)
egl.eglSwapInterval(ed, 0)
frames = 0
start = None
while True:
    gl.glClearColor(0.2, 0.4, 0.6, 1.0)
    gl.glClear(0x4000 | 0x100)
    egl.eglSwapBuffers(ed, surf)
    frames += 1
    now = time.monotonic()
    if frames == 30:
        start, base = now, frames
    elif start is not None and now - start >= SECONDS:
        print("FPS %.3f" % ((frames - base) / (now - start)), flush=True)
        break
'''


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def start_xvfb(pin):
    for n in range(141, 190):
        if os.path.exists("/tmp/.X%d-lock" % n):
            continue
        xvfb = subprocess.Popen(pin + ["Xvfb", ":%d" % n, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X%d" % n):
                return xvfb, ":%d" % n
            time.sleep(0.05)
        xvfb.kill()
    raise RuntimeError("no Xvfb")


def fps_of(cmd, env):
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300).stdout
    for line in out.decode(errors="replace").splitlines():
        if line.startswith("FPS "):
            return float(line.split()[1])
    raise RuntimeError("no frame rate:\n" + out.decode(errors="replace")[-2000:])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=os.path.join(here, "..", "build", "App", "zentorix"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--cpus", default="")
    ap.add_argument("--xvfb-cpus", default="")
    ap.add_argument("--swap", action="store_true")
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="zx-present-")
    host = os.path.join(folder, "host.py")
    bare = os.path.join(folder, "bare.py")
    with open(host, "w") as f:
        f.write(HOST.format(seconds=args.seconds))
    with open(bare, "w") as f:
        f.write(BARE.format(seconds=args.seconds))
    xvfb, display = start_xvfb(["taskset", "-c", args.xvfb_cpus] if args.xvfb_cpus else [])
    env = dict(os.environ, DISPLAY=display)
    env.pop("ZX_GL_WINDOW_SURFACE", None)
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    program = os.path.abspath(args.program)
    sides = [("host", pin + [program, host], env), ("bare EGL", pin + [sys.executable, bare], env)]
    if args.swap:
        sides.append(("host, swap", pin + [program, host], dict(env, ZX_GL_WINDOW_SURFACE="1")))
    fps = {name: [] for name, _, _ in sides}
    ratios, swapRatios = [], []
    print("load before: %s" % load(), flush=True)
    try:
        for r in range(args.rounds):
            order = sides[r % len(sides):] + sides[:r % len(sides)]
            got = {}
            for name, cmd, e in order:
                got[name] = fps_of(cmd, e)
                fps[name].append(got[name])
            ratios.append(got["host"] / got["bare EGL"])
            line = "round %d: host %.1f fps, bare EGL %.1f fps, ratio %.3f" % (
                r + 1, got["host"], got["bare EGL"], ratios[-1])
            if args.swap:
                swapRatios.append(got["host, swap"] / got["bare EGL"])
                line += "; host, swap %.1f fps, ratio %.3f" % (got["host, swap"], swapRatios[-1])
            print(line + " (load %s)" % load(), flush=True)
    finally:
        xvfb.kill()
        xvfb.wait()
    print()
    for name, _, _ in sides:
        v = fps[name]
        print("%s median %.1f fps (%.1f-%.1f)" % (name, statistics.median(v), min(v), max(v)))
    med = statistics.median(ratios)
    print("ratio host/bare: median %.3f (%.3f-%.3f); goal >= 0.8: %s" %
          (med, min(ratios), max(ratios), "met" if med >= 0.8 else "NOT met"))
    if swapRatios:
        print("ratio host through the swap/bare: median %.3f (%.3f-%.3f)" %
              (statistics.median(swapRatios), min(swapRatios), max(swapRatios)))
    print("load after: %s" % load())
    return 0


if __name__ == "__main__":
    sys.exit(main())
