#!/usr/bin/env python3
"""Frame rate of a windowed clear-and-present against a plain program that presents the same way.

On one Xvfb started here, rounds interleave:
  host          - a start script that opens a 1280 x 720 device window and, on
                  every ADVANCE event, clears and presents (interpreter and event
                  step included) with the interval IMMEDIATE (METRIC_VERTICAL_SYNC
                  0); frames and the process's processor time counted over the
                  measuring window. A frame only cleared is one colour, which the
                  device puts as that colour without the rasteriser;
  peer          - bench/window_present_peer (built beside the program) doing the
                  same work: it writes the colour into an MIT-SHM image and puts
                  it, asking the window's geometry before each frame is written
                  (the device's wait for the server to finish with the frame
                  before);
  peer, no wait - the same without the wait (the next frame is written while the
                  server may still read the last);
  host, paced   - the host with the default interval: frames held to the display's
                  refresh (Xvfb gives no rate: 60 Hz). Goals: within 10 % of the
                  refresh rate, under 15 % of a core.
  peer, paced   - the peer (with the wait) holding its frames to the same rate:
                  what the same work costs a plain program at that rate.
  host, paced, drawn - the paced host drawing a small quad after the clear, so
                  that each frame goes through the rasteriser and is read back;
  peer, paced, read back - the paced peer clearing an RGBA8 framebuffer (with a
                  depth-stencil buffer) in a surfaceless EGL context and reading
                  it as B, G, R, A bytes into the image: that path's plain cost.
  before        - (with --compare OLD) an older program as the host, IMMEDIATE
                  (an older program ignores the interval on this path): "as fast
                  as before" is host/before.
  bare EGL      - (with --egl) a bare EGL program that clears and swaps a window
                  surface (the driver's own swap: another method).
Reports each round, the medians and the ratios' spread (ratios of a round's
pairs), and the machine's load around the run. The order of the sides turns
each round; --cpus pins the measured programs, --xvfb-cpus the server.

    bench/window_present.py [--program build/App/zentorix] [--peer build/bench/window_present_peer]
                            [--compare old/zentorix] [--rounds 5] [--seconds 4]
                            [--cpus 2,3] [--xvfb-cpus 4] [--egl] [--swap]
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
import os, sys, time
import event, gr

SECONDS = {seconds}
VSYNC = os.environ.get("ZX_BENCH_VSYNC")
device = gr.Device()
device.setMetric(gr.METRIC_SIZE_X, 1280)
device.setMetric(gr.METRIC_SIZE_Y, 720)
if VSYNC is not None:
    device.setMetric(gr.METRIC_VERTICAL_SYNC, int(VSYNC))
device.setMode(gr.MODE_WINDOWED)
if not device.validate():
    raise SystemExit("no graphics device")
DRAW = None
if os.environ.get("ZX_BENCH_DRAW"):
    with open("flat.fx", "w") as f:
        f.write("float4 ps(float2 uv : TEXCOORD0) : COLOR {{ return float4(1, 0, 0, 1); }}\n"
                "technique medium_base {{ pass p0 < bool AutoGenVS = true; string TexGen[1] = "
                "{{\"texCoord0\"}}; > {{ PixelShader = compile ps_2_0 ps(); }} }}\n")
    DRAW = gr.Material("flat.fx", None)
state = {{"frames": 0, "start": None}}

def advance(elapsed):
    device.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, (0.2, 0.4, 0.6, 1.0))
    if DRAW:
        device.drawQuad(0, 0, 0.1, 0.1, 0, DRAW)
    device.present()
    now = time.monotonic()
    state["frames"] += 1
    if state["frames"] == 30:
        state["start"] = now
        state["cpu"] = time.process_time()
        state["base"] = state["frames"]
    elif state["start"] is not None and now - state["start"] >= SECONDS:
        wall = now - state["start"]
        print("FPS %.3f CPU %.4f" % ((state["frames"] - state["base"]) / wall,
                                     (time.process_time() - state["cpu"]) / wall), flush=True)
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


def fps_of(cmd, env, cwd):
    """The frame rate and the share of a core (None where not measured)."""
    out = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300).stdout
    for line in out.decode(errors="replace").splitlines():
        if line.startswith("FPS "):
            words = line.split()
            return float(words[1]), (float(words[3]) if len(words) > 3 and words[2] == "CPU" else None)
    raise RuntimeError("no frame rate:\n" + out.decode(errors="replace")[-2000:])


def spread(values):
    return "median %.3f (%.3f-%.3f)" % (statistics.median(values), min(values), max(values))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", default=os.path.join(here, "..", "build", "App", "zentorix"))
    ap.add_argument("--peer", default=None)
    ap.add_argument("--compare", default=None)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--cpus", default="")
    ap.add_argument("--xvfb-cpus", default="")
    ap.add_argument("--refresh", type=float, default=60.0, help="the display's refresh rate (Xvfb: 60 Hz)")
    ap.add_argument("--egl", action="store_true")
    ap.add_argument("--swap", action="store_true")
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    peer = os.path.abspath(args.peer or os.path.join(os.path.dirname(program), "..", "bench", "window_present_peer"))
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
    env.pop("ZX_BENCH_VSYNC", None)
    immediate = dict(env, ZX_BENCH_VSYNC="0")
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    seconds = ["--seconds", str(args.seconds)]
    fill = ["--frame", "fill"]
    pace = ["--pace", str(args.refresh)]
    sides = [("host", pin + [program, host], immediate),
             ("peer", pin + [peer, "--wait", "round-trip"] + fill + seconds, env),
             ("peer, no wait", pin + [peer, "--wait", "none"] + fill + seconds, env),
             ("host, paced", pin + [program, host], env),
             ("peer, paced", pin + [peer, "--wait", "round-trip"] + fill + pace + seconds, env),
             ("host, paced, drawn", pin + [program, host], dict(env, ZX_BENCH_DRAW="1")),
             ("peer, paced, read back", pin + [peer, "--wait", "round-trip", "--frame", "read-back"] + pace + seconds,
              env)]
    if args.compare:
        sides.append(("before", pin + [os.path.abspath(args.compare), host], immediate))
    if args.egl:
        sides.append(("bare EGL", pin + [sys.executable, bare], env))
    if args.swap:
        sides.append(("host, swap", pin + [program, host], dict(immediate, ZX_GL_WINDOW_SURFACE="1")))
    fps = {name: [] for name, _, _ in sides}
    cpu = {name: [] for name, _, _ in sides}
    ratios = {}
    loads = [load()]
    print("load before: %s" % loads[0], flush=True)

    def ratio(key, value):
        ratios.setdefault(key, []).append(value)
        return value

    try:
        for r in range(args.rounds):
            order = sides[r % len(sides):] + sides[:r % len(sides)]
            got = {}
            for name, cmd, e in order:
                got[name] = fps_of(cmd, e, folder)
                fps[name].append(got[name][0])
                if got[name][1] is not None:
                    cpu[name].append(got[name][1])
            host_fps = got["host"][0]
            line = "round %d: " % (r + 1) + ", ".join(
                "%s %.1f fps%s" % (n, got[n][0], "" if got[n][1] is None else " (%.1f %% of a core)" % (100 * got[n][1]))
                for n, _, _ in sides)
            line += "; host/peer %.3f, host/peer-no-wait %.3f, paced/refresh %.3f" % (
                ratio("host/peer", host_fps / got["peer"][0]),
                ratio("host/peer, no wait", host_fps / got["peer, no wait"][0]),
                ratio("host, paced/refresh", got["host, paced"][0] / args.refresh))
            if got["host, paced"][1] and got["peer, paced"][1]:
                line += ", paced core share host/peer %.3f" % ratio("paced core share host/peer",
                                                                   got["host, paced"][1] / got["peer, paced"][1])
            if got["host, paced, drawn"][1] and got["peer, paced, read back"][1]:
                line += ", drawn/read back %.3f" % ratio(
                    "paced core share drawn/read back",
                    got["host, paced, drawn"][1] / got["peer, paced, read back"][1])
            if args.compare:
                line += ", host/before %.3f" % ratio("host/before", host_fps / got["before"][0])
            if args.egl:
                line += ", host/bare EGL %.3f" % ratio("host/bare EGL", host_fps / got["bare EGL"][0])
            loads.append(load())
            print(line + " (load %s)" % loads[-1], flush=True)
    finally:
        xvfb.kill()
        xvfb.wait()
    print()
    for name, _, _ in sides:
        text = "%-22s %s fps" % (name, spread(fps[name]))
        if cpu[name]:
            text += ", core share %s" % spread(cpu[name])
        print(text)
    for key, values in ratios.items():
        print("%-32s %s" % (key, spread(values)))
    paced = statistics.median(fps["host, paced"]) / args.refresh
    share = statistics.median(cpu["host, paced"]) if cpu["host, paced"] else float("nan")
    print("goal, paced at the refresh within 10 %%: %s; under 15 %% of a core: %s" %
          ("met" if abs(paced - 1) <= 0.1 else "NOT met", "met" if share < 0.15 else "NOT met"))
    print("load after: %s" % load())
    return 0


if __name__ == "__main__":
    sys.exit(main())
