# The demo itself, run out of its package by the start script (examples/
# demo.py). Everything it loads comes from the package: the materials, the
# curves, the stone texture, the shell mesh and the music; only the sky cube
# map lies beside the package, as a file for the SH projection to read.
#
# A voxel blob sits on a stone floor, lit by spherical harmonics: the
# environment is the sky cube map projected into the SH basis, and a key
# light circles it as the "light" curve says. A ring of particles pulses with the music's level, a shell
# around the blob bursts into fragments once the "break" curve says so, and
# the camera orbits and bobs along the "orbit" and "height" curves. The
# music's clock drives everything, so a frame shows the same picture at the
# same point of the music however fast the machine is.
#
# ZX_EXAMPLE_FRAMES=n ends the run after n frames and prints a summary of
# the last one; ZX_EXAMPLE_SIZE=WxH picks the size (default 640x360).
# ZX_EXAMPLE_WRAP=1 plays until the music has wrapped to its start and the
# picture has changed after that, then prints what it saw and ends (or says
# that the music's clock stopped).
import math
import os

import audio
import event
import gr
import meshBreaker
import package
import particleField
import sh
import voxel

BACKGROUND = 0xFF101820


# Curves in the curve editor's document form. The curve module reads them
# when the program has it; otherwise the same keys are evaluated here (step,
# linear and Catmull-Rom spline, as the curve editor draws them).
class KeyedCurve:
    def __init__(self, node):
        self.kind = node.attributeGet("type", "Step").lower()
        keys = node.child("keys")
        self.keys = []
        for i in range(keys.childCount()):
            key = keys.child(i)
            self.keys.append((float(key.attributeGet("time", "0")), float(key.attributeGet("value", "0"))))

    def evaluate(self, t):
        keys = self.keys
        if not keys:
            return 0.0
        c = 0
        while c < len(keys) and keys[c][0] < t:
            c += 1
        if c == len(keys) or len(keys) == 1:
            return keys[-1][1]
        i = max(c - 1, 0)
        if t < keys[i][0]:
            return keys[i][1]
        span = keys[i + 1][0] - keys[i][0]
        u = (t - keys[i][0]) / span if span else 0.0
        if self.kind == "step":
            return keys[i][1]
        if self.kind == "linear":
            return keys[i][1] + (keys[i + 1][1] - keys[i][1]) * u
        p0, p1, p2 = keys[max(i - 1, 0)][1], keys[i][1], keys[i + 1][1]
        p3 = keys[i + 2][1] if i + 2 < len(keys) else p2
        a = (3 * p1 + p3 - p0 - 3 * p2) / 2
        b = p0 + 2 * p2 - (p3 + 5 * p1) / 2
        return p1 + u * ((p2 - p0) / 2 + u * (b + u * a))


def load_curves(name):
    document = package.loadXml(name)
    if document is None:
        raise SystemExit("demo: %s is missing from the package" % name)
    try:
        import curve
        make = getattr(curve, "Curve")
    except (ImportError, AttributeError):
        make = None
    curves = {}
    for i in range(document.childCount()):
        node = document.child(i)
        if make:
            c = make()
            c.read(node)
            curves[node.attributeGet("name", "")] = c.evaluate
        else:
            curves[node.attributeGet("name", "")] = KeyedCurve(node).evaluate
    return curves


def material(name, textures=None):
    m = package.loadMaterial(name, textures, 0)
    if m is None:
        raise SystemExit("demo: the material %s is missing from the package" % name)
    return m


width, height = (int(v) for v in os.environ.get("ZX_EXAMPLE_SIZE", "640x360").split("x"))
device = gr.Device()
device.setMetric(gr.METRIC_SIZE_X, width)
device.setMetric(gr.METRIC_SIZE_Y, height)
device.setMode(gr.MODE_WINDOWED)
device.setTitle("Zentorix: demo")
if not device.validate():
    raise SystemExit("no graphics device")

curves = load_curves("curves.xml")
stone = package.loadTexture("stone.png")
shell = package.loadMesh("shell.mesh")

area = gr.Area()
camera = gr.Camera()
camera.setArea(area)
models = []


def place(model):
    model.setArea(area)
    models.append(model)
    return model


# The blob: three voxel balls melted together, triangulated once.
field = voxel.Voxel(48, 48, 48)
field.addBall((24, 24, 20), 11, 1.0)
field.addBall((17, 26, 30), 8, 1.0)
field.addBall((31, 21, 30), 7, 1.0)
field.smooth(1)
blob_mesh = field.triangulate()
if isinstance(blob_mesh, list):
    blob_mesh = blob_mesh[0]
# Voxel cells to world units: 4 units a cell, centred over the origin and
# resting on the floor at z = 20 (up is -z).
gr.transformPush(gr.TRANSFORM_WORLD)
gr.transformIdentity(gr.TRANSFORM_WORLD)
gr.transformTransformation(gr.TRANSFORM_WORLD, (-96, -96, -172), (0, 0, 0), 4)
blob = place(blob_mesh.buildModel(material("blob.zmat2")))
blob.setTransform()
gr.transformPop(gr.TRANSFORM_WORLD)

floor = place(gr.buildRectangle((0, 0), (400, 400), 20, gr.BUILD_TEXCOORDS_NORMALIZED,
                                material("ground.zmat2", (stone,))))

# The shell around the blob bursts from its middle outwards, its fragments
# spinning up and away.
gr.transformPush(gr.TRANSFORM_WORLD)
gr.transformIdentity(gr.TRANSFORM_WORLD)
gr.transformTransformation(gr.TRANSFORM_WORLD, (-132, -132, -182), (0, 0, 0), 11)
breaker = meshBreaker.MeshBreaker(shell, material("shards.zmat2"), "egg", "spinUp")
shards = place(breaker.getModel())
shards.setTransform()
gr.transformPop(gr.TRANSFORM_WORLD)

sparks = particleField.ParticleField()
spark_model = place(sparks.createModel(material("sparks.zmat2")))

key = gr.Light(gr.LIGHT_DIRECTIONAL)
key.setColor((1.0, 0.9, 0.8), 1.0)
key.setAmbient((0.2, 0.22, 0.28), 1.0)
key.setDirection((0.4, 0.8, 0.45))

# The environment: the sky cube map beside the package (in the cache folder
# make_package.py uses), projected into the SH basis once, over a soft
# hemisphere of sky light; each frame adds the key light to it.
sky = sh.Sh()
sky.addHemisphericalLight((0, 0, -1), (0.35, 0.4, 0.5), (0.15, 0.12, 0.1))
sky.apply(blob)
cache = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
sky_file = os.path.join(cache, "zentorix", "examples", "demo", "sky.dds")
environment = sh.Sh()
if os.path.exists(sky_file):
    environment.projectCubemap(sky_file)
    environment.scale(0.5)
environment.add(sky)

# The looping flag counts from the next load on: set it before the file.
audio.setLooping(True)
audio.setFilename("music.wav")
audio.setPaused(False)

state = {"frames": 0, "level": 0.0, "last": -1.0, "still": 0.0, "wrapped": None}
limit = int(os.environ.get("ZX_EXAMPLE_FRAMES", "0"))
until_wrap = os.environ.get("ZX_EXAMPLE_WRAP", "") not in ("", "0")


def frame(seconds):
    # A stall (the first frame, a busy machine) does not skip the music ahead.
    audio.advance(min(seconds, 0.1))
    t = audio.getTime()
    level = audio.getLevel()
    state["level"] = level
    angle = curves["orbit"](t)
    camera.lookAt((360 * math.cos(angle), 360 * math.sin(angle), curves["height"](t)), (0, 0, -40), (0, 0, -1))

    a = curves["light"](t)
    direction = (math.cos(a) * 0.8, math.sin(a) * 0.8, 0.6)
    key.setDirection(direction)
    lighting = sh.Sh()
    lighting.add(environment)
    lighting.addDirectionalLight((-direction[0], -direction[1], -direction[2]), (0.9, 0.8, 0.7))
    lighting.apply(blob)

    breaker.animate(max(0.0, t - 1.0) if curves["break"](t) > 0.5 else 0.0)

    sparks.clear()
    ring = curves["ring"](t) * (1.0 + 0.5 * level)
    for i in range(96):
        u = i / 96 * 2 * math.pi + t * 0.7
        z = -60 + 30 * math.sin(3 * u + t * 2)
        glow = int(120 + 135 * level) & 255
        sparks.add((ring * math.cos(u), ring * math.sin(u), z), (0.012 + 0.01 * level, 0),
                   0xFF000000 | (glow << 16) | (((i * 5) & 127) + 128) << 8 | 64)
    sparks.update()

    device.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BACKGROUND)
    device.renderFromCamera(camera)
    state["frames"] += 1
    return t


def picture():
    shot = device.readColorBuffer(gr.FORMAT_ARGB_8888, width, height)
    return [shot.getPixel(x, y) for y in range(0, height, 4) for x in range(0, width, 4)]


def watch_wrap(seconds, t):
    # The music's time runs back to its start once it has played through;
    # after that frame, later frames must show other pictures.
    if state["wrapped"] is None:
        if t < state["last"]:
            state["wrapped"] = (state["frames"], state["last"], t, picture())
        elif t == state["last"]:
            state["still"] += min(seconds, 0.1)
            if state["still"] > 2.0:
                print("demo music stopped at %.3f of %.2f after %d frames" %
                      (t, audio.getLength(), state["frames"]))
                return True
        else:
            state["still"] = 0.0
        state["last"] = t
        return False
    frame_no, before, after, shot = state["wrapped"]
    if picture() != shot:
        print("demo music wrapped at frame %d from %.3f to %.3f of %.2f; at %.3f the picture changed" %
              (frame_no, before, after, audio.getLength(), t))
        return True
    return False


def advance(seconds):
    t = frame(seconds)
    if until_wrap and watch_wrap(seconds, t):
        device.present()
        package.close()
        event.shutdown()
        return
    if limit and state["frames"] >= limit:
        shot = device.readColorBuffer(gr.FORMAT_ARGB_8888, width, height)
        device.present()
        drawn = sum(1 for y in range(0, height, 8) for x in range(0, width, 8)
                    if shot.getPixel(x, y) != BACKGROUND)
        print("demo frames %d music %.2f of %.2f level %.2f drawn %d" %
              (state["frames"], t, audio.getLength(), state["level"], drawn))
        package.close()
        event.shutdown()
        return
    device.present()


event.register(event.ADVANCE, advance)
