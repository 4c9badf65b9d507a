#!/usr/bin/env python3
"""What a script's large loads cost on the thread the program runs scripts
on: xml.load of 20, 40 and 100 MB documents and image.load of a 48-megapixel
JPEG, each loaded again and again (a new tree or image per call, the last
one dropped), in the program as it starts, beside the same program with every
thread on the C library's main heap (MALLOC_ARENA_MAX=1). The two run in
turn, A B A B ..., a process each, so that a drift of the machine's speed
reaches both alike.

    bench/script_loads.py [path/to/zentorix] [--rounds N] [--repeat N]

Each line: milliseconds per MB of the file (per megapixel for the image),
the median over every load of every round with the fastest and slowest, and
the ratio of the program's median to the one-heap median; then each side's
peak resident memory and what stays resident after the last load was
dropped (the medians of its rounds).
"""
import os
import subprocess
import sys
import tempfile

PROGRAM = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--")
                          else os.path.join(os.path.dirname(__file__), "..", "build", "App", "zentorix"))
ROUNDS = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
REPEAT = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 5

MAKE = r'''
import gr, image
def document(name, mb):
    line = ('  <item id="%d" name="entry %d" x="1.5" y="-2.25" kind="curve">text of the entry &amp; '
            'a little more</item>\n')
    with open(name, 'w') as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<root>\n')
        n, size = 0, 0
        while size < mb << 20:
            chunk = ''.join(line % (i, i) for i in range(n, n + 10000))
            f.write(chunk)
            n += 10000
            size += len(chunk)
        f.write('</root>\n')
for mb in (20, 40, 100):
    document('doc%d.xml' % mb, mb)
# A 48-megapixel photo-like picture: smooth gradients, saved as JPEG by the
# program itself (from a TGA written here first).
import struct
W, H = 8000, 6000
with open('big.tga', 'wb') as f:
    f.write(struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, W, H, 32, 0x20))
    row = W * 4
    base = bytes((x * 7 // 219) & 0xFF for x in range(2 * row))
    for y in range(H):
        f.write(base[(y * 4) % row:(y * 4) % row + row])
image.load('big.tga').save('big.jpg', gr.FORMAT_XRGB_8888)
'''

LOAD = r'''
import image, resource, time, xml
REPEAT = %d
def run(load, name):
    times = []
    kept = None
    for r in range(REPEAT + 1):
        t = time.perf_counter()
        kept = None
        kept = load(name)
        if r:
            times.append(time.perf_counter() - t)
    kept = None
    return times
for mb in (20, 40, 100):
    name = 'doc%%d.xml' %% mb
    print('xml', mb, ' '.join('%%.6f' %% (t / (len(open(name, 'rb').read()) / 1048576.0)) for t in run(xml.load, name)))
print('image', 48, ' '.join('%%.6f' %% (t / 48.0) for t in run(image.load, 'big.jpg')))
print('peak', resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
print('kept', int(open('/proc/self/statm').read().split()[1]) * resource.getpagesize() / 1048576.0)
'''


def main():
    folder = tempfile.mkdtemp(prefix="zx-bench-loads-")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("MALLOC_ARENA_MAX", None)
    with open(os.path.join(folder, "make.py"), "w") as f:
        f.write(MAKE)
    with open(os.path.join(folder, "load.py"), "w") as f:
        f.write(LOAD % REPEAT)
    subprocess.run([PROGRAM, "make.py"], cwd=folder, env=env, timeout=1800, check=True)
    one = dict(env, MALLOC_ARENA_MAX="1")
    print("load average: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    times = {}
    peaks = {}
    for r in range(ROUNDS):
        for side, e in (("program", env), ("one heap", one)):
            out = subprocess.run([PROGRAM, "load.py"], cwd=folder, env=e, timeout=1800, check=True,
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                words = line.split()
                if words and words[0] in ("peak", "kept"):
                    peaks.setdefault((words[0], side), []).append(float(words[1]))
                elif len(words) > 2:
                    times.setdefault((words[0], words[1], side), []).extend(float(w) for w in words[2:])
    print("load average: %.2f %.2f %.2f" % os.getloadavg(), flush=True)

    def median(v):
        v = sorted(v)
        return v[len(v) // 2]

    for kind, size, unit in (("xml", "20", "MB"), ("xml", "40", "MB"), ("xml", "100", "MB"), ("image", "48", "MP")):
        a = times[kind, size, "program"]
        b = times[kind, size, "one heap"]
        print("%-5s %3s %s  program %6.2f ms/%s (%.2f-%.2f)  one heap %6.2f (%.2f-%.2f)  %.2fx" % (
            kind, size, unit, median(a) * 1e3, unit, min(a) * 1e3, max(a) * 1e3, median(b) * 1e3,
            min(b) * 1e3, max(b) * 1e3, median(a) / median(b)), flush=True)
    for (what, side), v in sorted(peaks.items()):
        print("%s resident, %s: %.0f MB (%.0f-%.0f)" % (
            "peak" if what == "peak" else "after the last drop,", side, median(v), min(v), max(v)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
