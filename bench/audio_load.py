#!/usr/bin/env python3
"""What a script pays to load sound: audio.cacheSamples and audio.setFilename
of 15, 60 and 240 s stereo 44.1 kHz WAV (16-bit), OGG (Vorbis) and MP3 files,
each beside soundfile's read of the same file into 32-bit floats (the same
libsndfile underneath), measured on the real program: the three run in turn,
A B C A B C ..., in the program's own interpreter, so that a drift of the
machine's speed reaches all three alike. The files are written first by
soundfile from the same two tones.

    bench/audio_load.py [path/to/zentorix] [--repeat N]

Each line: milliseconds per load, the median of the repeats with the fastest
and slowest, the ratio of the medians to soundfile's, and microseconds per
second of sound (the same figure at every length means the load is linear
in the length), and the first load of that file's size (the array that
setFilename loads into keeps its storage for the next file; the first load
of a length is the one that has to grow it). Needs python3-soundfile and python3-numpy.
"""
import os
import subprocess
import sys
import tempfile

PROGRAM = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--")
                          else os.path.join(os.path.dirname(__file__), "..", "build", "App", "zentorix"))
REPEAT = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 7

SCRIPT = r'''
import audio, numpy, shutil, soundfile, time
REPEAT = %d
RATE = 44100
LENGTHS = (15, 60, 240)
FORMATS = ('wav', 'ogg', 'mp3')

def write(name, seconds):
    t = numpy.arange(RATE * seconds) / RATE
    x = numpy.stack([0.5 * numpy.sin(2 * numpy.pi * 440 * t), 0.3 * numpy.sin(2 * numpy.pi * 660.5 * t)], 1)
    x = x.astype('float32')
    # In blocks: libsndfile 1.2.0 crashes writing a long Vorbis stream at once.
    with soundfile.SoundFile(name, 'w', RATE, 2, subtype='PCM_16' if name.endswith('.wav') else None) as f:
        for at in range(0, len(x), 65536):
            f.write(x[at:at + 65536])

def timed(call):
    t = time.perf_counter()
    call()
    return time.perf_counter() - t

def stats(times):
    times = sorted(times)
    return times[len(times) // 2], times[0], times[-1]

for seconds in LENGTHS:
    for fmt in FORMATS:
        name = 'a%%d.%%s' %% (seconds, fmt)
        write(name, seconds)
        shutil.copyfile(name, 'b' + name[1:])  # setFilename of the same name again would not load
per_second = {}
for fmt in FORMATS:
    for seconds in LENGTHS:
        names = ['a%%d.%%s' %% (seconds, fmt), 'b%%d.%%s' %% (seconds, fmt)]
        runs = {'cacheSamples': [], 'setFilename': [], 'soundfile': []}
        for r in range(REPEAT + 1):
            cache = timed(lambda: audio.cacheSamples(names[0]))
            peer = timed(lambda: soundfile.read(names[0], dtype='float32'))
            load = timed(lambda: audio.setFilename(names[r %% 2]))
            if abs(audio.getLength() - seconds) > 0.1:
                raise SystemExit('%%s: length %%.3f' %% (names[r %% 2], audio.getLength()))
            if r:  # the first round warms the page cache and the heap
                runs['cacheSamples'].append(cache)
                runs['soundfile'].append(peer)
                runs['setFilename'].append(load)
            else:
                first = {'cacheSamples': cache, 'soundfile': peer, 'setFilename': load}
        peer = stats(runs['soundfile'])[0]
        for kind in ('cacheSamples', 'setFilename', 'soundfile'):
            m, lo, hi = stats(runs[kind])
            per_second[kind, fmt, seconds] = m / seconds * 1e6
            print('%%-3s %%3d s %%-12s %%8.2f ms (%%.2f-%%.2f)  %%.2fx soundfile  %%6.0f us per s  first %%.2f ms' %% (
                fmt, seconds, kind, m * 1e3, lo * 1e3, hi * 1e3, m / peer, m / seconds * 1e6,
                first[kind] * 1e3), flush=True)
for fmt in FORMATS:
    for kind in ('cacheSamples', 'setFilename', 'soundfile'):
        print('%%-3s %%-12s per second of sound: 240 s / 15 s = %%.2fx, 240 s / 60 s = %%.2fx' %% (
            fmt, kind, per_second[kind, fmt, 240] / per_second[kind, fmt, 15],
            per_second[kind, fmt, 240] / per_second[kind, fmt, 60]), flush=True)
'''


def main():
    folder = tempfile.mkdtemp(prefix="zx-bench-audio-")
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
