#!/usr/bin/env python3
"""What a script pays to drop many engine objects: N gr.Texture (4 x 4) or
gr.Model (buildBox) objects held in a list, dropped oldest first, newest
first or in a random order, measured on the real program (only the drops are
timed; the indices the loop visits are machine integers, so that reading the
next one costs the same in every order). Beside them the same drops of plain
Python objects of four blocks each (no engine object), and of small bytes
objects (one block of about a script object's size), run by the program's
own interpreter: what the interpreter and the process heap alone pay for the
order. Last, each engine kind's time less the bytes objects' in the same
order: what the engine's own part of a drop costs.

    bench/drop_times.py [path/to/zentorix] [--repeat N]

Each line: nanoseconds per object, the median of the repeats with the
fastest and slowest, then the ratio to oldest first at the same N and, at
32,000, to 1,000 in the same order (> 1: the first is faster).
"""
import os
import subprocess
import sys
import tempfile

PROGRAM = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--")
                          else os.path.join(os.path.dirname(__file__), "..", "build", "App", "zentorix"))
REPEAT = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 7

SCRIPT = r'''
import array, gr, image, random, time
REPEAT = %d
img = image.create(gr.FORMAT_ARGB_8888, 4, 4)
with open('flat.fx', 'w') as f:
    f.write('float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(1, 0, 0, 1); }\n'
            'technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = '
            '{"texCoord0"}; > { PixelShader = compile ps_2_0 ps(); } }\n')
mat = gr.Material('flat.fx', None)

class Plain:
    __slots__ = ('a', 'b', 'c')
    def __init__(self):
        self.a = bytearray(64)
        self.b = bytearray(200)
        self.c = [1.0, 2.0]

KINDS = {
    'gr.Texture': lambda: gr.Texture(img),
    'gr.Model': lambda: gr.buildBox((0, 0, 0), (1, 1, 1), mat),
    'python object': Plain,
    'python bytes': lambda: bytes(24),
}

def run(make, n, order):
    times = []
    for r in range(REPEAT):
        objs = [make() for _ in range(n)]
        idx = list(range(n))
        if order == 'newest':
            idx.reverse()
        if order == 'random':
            random.Random(n * 7 + r).shuffle(idx)
        # Held as machine integers: each step's index is a new int object
        # in a block just freed, not one of N ints made in ascending order
        # (which a random order would read out of place, a miss of the
        # loop's own on top of the drop's).
        idx = array.array('q', idx)
        t = time.perf_counter()
        for i in idx:
            objs[i] = None
        times.append((time.perf_counter() - t) / n * 1e9)
        del objs
    times.sort()
    return times[len(times) // 2], times[0], times[-1]

medians = {}
for kind, make in KINDS.items():
    med = medians[kind] = {}
    for n in (1000, 32000):
        for order in ('oldest', 'newest', 'random'):
            m, lo, hi = run(make, n, order)
            med[n, order] = m
            line = '%%-13s %%5d %%-6s %%7.1f ns/object (%%.1f-%%.1f)  %%.2fx as fast as oldest' %% (
                kind, n, order, m, lo, hi, med[n, 'oldest'] / m)
            if n == 32000:
                line += ', %%.2fx per object as 1,000' %% (med[1000, order] / m)
            print(line, flush=True)

# What the engine adds to the interpreter's own drop of a one-block object
# of about a script object's size (the loop, the list's slot, the object's
# header and its free), in each order.
for kind in ('gr.Texture', 'gr.Model'):
    for n in (1000, 32000):
        own = dict((order, medians[kind][n, order] - medians['python bytes'][n, order])
                   for order in ('oldest', 'newest', 'random'))
        print('%%-13s %%5d engine part: oldest %%.1f, newest %%.1f, random %%.1f ns/object; '
              'random %%.2fx as fast as oldest' %% (kind, n, own['oldest'], own['newest'], own['random'],
                                                  own['oldest'] / own['random']), flush=True)
'''


def main():
    folder = tempfile.mkdtemp(prefix="zx-bench-drop-")
    start = os.path.join(folder, "start.py")
    with open(start, "w") as f:
        f.write(SCRIPT % REPEAT)
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    print("load average: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    result = subprocess.run([PROGRAM, start], cwd=folder, env=env, timeout=1800)
    print("load average: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
