# Makes the demo's package file from the sources beside this file: the demo's
# main script and curves as they are, its effects compiled into materials,
# a stone texture and the shell mesh made here, and the music synthesised
# here (eight seconds of a plucked arpeggio over a bass note, 44.1 kHz
# stereo WAV). Nothing is downloaded.
#
# Runs inside the program (it needs the gr, image, voxel and package
# modules). ensure(folder) returns the package's path, making it first when
# it is missing or older than one of its sources.
import math
import os
import shutil
import struct
import wave

import gr
import image
import package
import voxel

SOURCES = ("demo_main.py", "curves.xml", "blob.fx", "sparks.fx", "shards.fx", "ground.fx", "make_package.py")
EFFECTS = ("blob", "sparks", "shards", "ground")
PACKAGE = "demo.trevk"
RATE = 44100
SECONDS = 8


def cache_folder():
    root = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    folder = os.path.join(root, "zentorix", "examples", "demo")
    os.makedirs(folder, exist_ok=True)
    return folder


def write_music(path):
    # A bass note under an arpeggio of plucked notes, eight per second; each
    # note decays before the next. Stereo: the arpeggio moves across.
    bass = 55.0
    notes = [220.0, 277.18, 329.63, 440.0, 329.63, 277.18, 246.94, 329.63]
    frames = bytearray()
    step = RATE // 8
    for i in range(RATE * SECONDS):
        t = i / RATE
        k = i // step
        local = (i - k * step) / RATE
        f = notes[k % len(notes)] * (1.0 if (k // 16) % 2 == 0 else 1.5)
        pluck = math.sin(2 * math.pi * f * t) * math.exp(-local * 9.0)
        low = math.sin(2 * math.pi * bass * t) * (0.6 + 0.4 * math.exp(-((t % 1.0) * 4.0)))
        pan = 0.5 + 0.4 * math.sin(2 * math.pi * t / SECONDS)
        left = 0.35 * low + 0.45 * pluck * (1.0 - pan)
        right = 0.35 * low + 0.45 * pluck * pan
        frames += struct.pack("<hh", int(left * 30000), int(right * 30000))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


def write_stone(path):
    size = 64
    img = image.create(gr.FORMAT_ARGB_8888, size, size)
    for y in range(size):
        for x in range(size):
            tile = ((x // 16) ^ (y // 16)) & 1
            grain = ((x * 7 + y * 13) % 11) * 3
            v = (150 if tile else 110) + grain
            img.setPixel(x, y, 0xFF000000 | (v << 16) | ((v - 10) << 8) | (v - 25))
    return gr.Texture(img).save(path)


def write_shell(path):
    # A round shell for the mesh breaker: a voxel ball triangulated and
    # saved as a mesh file.
    field = voxel.Voxel(24, 24, 24)
    field.addBall((12, 12, 12), 9, 1.0)
    shell = field.triangulate()
    return shell.save(path)


def build(source, folder):
    work = os.path.join(folder, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    names = []
    for name in ("demo_main.py", "curves.xml"):
        shutil.copyfile(os.path.join(source, name), os.path.join(work, name))
        names.append(name)
    for effect in EFFECTS:
        fx = os.path.join(work, effect + ".fx")
        shutil.copyfile(os.path.join(source, effect + ".fx"), fx)
        gr.Material(fx, None)  # compiles it into the .zmat2 beside it
        compiled = os.path.join(work, effect + ".zmat2")
        if not os.path.exists(compiled):
            raise RuntimeError("the effect %s.fx did not compile" % effect)
        names.append(effect + ".zmat2")
    write_music(os.path.join(work, "music.wav"))
    names.append("music.wav")
    if not write_stone(os.path.join(work, "stone.png")):
        raise RuntimeError("the stone texture could not be written")
    names.append("stone.png")
    if not write_shell(os.path.join(work, "shell.mesh")):
        raise RuntimeError("the shell mesh could not be written")
    names.append("shell.mesh")
    # Made under another name and moved into place once complete, so that a
    # run stopped half way never leaves a package that looks finished.
    target = os.path.join(folder, PACKAGE)
    partial = target + ".part"
    if not package.create(partial):
        raise RuntimeError("the package %s could not be created" % partial)
    try:
        for name in names:
            if not package.addFile(os.path.join(work, name)):
                raise RuntimeError("%s could not be added to the package" % name)
    finally:
        package.close()
    os.replace(partial, target)
    shutil.rmtree(work, ignore_errors=True)
    return target


def ensure(source):
    folder = cache_folder()
    target = os.path.join(folder, PACKAGE)
    newest = max(os.path.getmtime(os.path.join(source, name)) for name in SOURCES)
    if os.path.exists(target) and os.path.getmtime(target) >= newest:
        return target
    print("demo: making the package", target)
    return build(source, folder)
