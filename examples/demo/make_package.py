# Makes the demo's package file from the sources beside this file: the demo's
# main script and curves as they are, its effects compiled into materials,
# a stone texture and the shell mesh made here, and the music synthesised
# here (eight seconds of a plucked arpeggio over a bass note, 44.1 kHz
# stereo WAV). Nothing is downloaded. Beside the package goes the sky: a
# small DDS cube map of a sky gradient (uncompressed A8R8G8B8) that the demo
# projects into its lighting (the projection reads files from the disk).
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
SKY = "sky.dds"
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


def sky_colour(x, y, z):
    # Up is -z: a blue zenith fading to a pale horizon, dark earth below.
    up = -z / math.sqrt(x * x + y * y + z * z)
    if up >= 0:
        zenith, horizon = (0.30, 0.42, 0.62), (0.55, 0.58, 0.62)
        k = math.sqrt(up)
        return tuple(horizon[i] + (zenith[i] - horizon[i]) * k for i in range(3))
    return tuple(c * (1.0 + 0.5 * up) for c in (0.20, 0.17, 0.14))


def write_sky(path, side=16):
    # A DDS cube map: the 128-byte header (a 32-bit ARGB pixel format, all
    # six faces, one level), then the faces +X, -X, +Y, -Y, +Z, -Z, each
    # row by row from the top, a texel as blue, green, red, alpha bytes.
    header = struct.pack("<4s7I44x8I2I12x", b"DDS ", 124, 0x100F, side, side, side * 4, 0, 1,
                         32, 0x41, 0, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000,
                         0x1008, 0xFE00)
    # The direction through a face's texel from s (left to right) and t (top
    # to bottom), both -1 to 1.
    faces = (lambda s, t: (1, -t, -s), lambda s, t: (-1, -t, s), lambda s, t: (s, 1, t),
             lambda s, t: (s, -1, -t), lambda s, t: (s, -t, 1), lambda s, t: (-s, -t, -1))
    texels = bytearray()
    for direction in faces:
        for y in range(side):
            for x in range(side):
                r, g, b = sky_colour(*direction((2 * x + 1) / side - 1, (2 * y + 1) / side - 1))
                texels += bytes((int(b * 255 + 0.5), int(g * 255 + 0.5), int(r * 255 + 0.5), 255))
    with open(path, "wb") as out:
        out.write(header + bytes(texels))


def build(source, folder):
    work = os.path.join(folder, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    names = []
    for name in ("demo_main.py", "curves.xml"):
        shutil.copyfile(os.path.join(source, name), os.path.join(work, name))
        names.append(name)
    if not write_stone(os.path.join(work, "stone.png")):
        raise RuntimeError("the stone texture could not be written")
    names.append("stone.png")
    # Each effect is compiled by making a material of it with the textures it
    # takes (the ground takes one: the stone); a material given fewer says so.
    stone = (gr.Texture(os.path.join(work, "stone.png")),)
    for effect in EFFECTS:
        fx = os.path.join(work, effect + ".fx")
        shutil.copyfile(os.path.join(source, effect + ".fx"), fx)
        gr.Material(fx, stone if effect == "ground" else None)  # compiles it into the .zmat2 beside it
        compiled = os.path.join(work, effect + ".zmat2")
        if not os.path.exists(compiled):
            raise RuntimeError("the effect %s.fx did not compile" % effect)
        names.append(effect + ".zmat2")
    write_music(os.path.join(work, "music.wav"))
    names.append("music.wav")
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
    write_sky(os.path.join(folder, SKY))
    os.replace(partial, target)
    shutil.rmtree(work, ignore_errors=True)
    return target


def ensure(source):
    folder = cache_folder()
    target = os.path.join(folder, PACKAGE)
    newest = max(os.path.getmtime(os.path.join(source, name)) for name in SOURCES)
    if os.path.exists(target) and os.path.getmtime(target) >= newest:
        if not os.path.exists(os.path.join(folder, SKY)):
            write_sky(os.path.join(folder, SKY))
        return target
    print("demo: making the package", target)
    return build(source, folder)
