# A lit, textured box turning in a 640 x 360 window: a checker texture made in
# memory, a material compiled from an effect file (written to the user's cache
# folder, where its compiled ".zmat2" file stays for the next run), a
# directional light with some ambient, and a camera looking down at the box.
# One frame per ADVANCE event; closing the window ends the run (exit code 0).
#
# ZX_EXAMPLE_FRAMES=n stops by itself after n frames and prints the colours of
# a corner (the background) and of the centre (the box) as read back from the
# device, and the device's size. ZX_EXAMPLE_SIZE=WxH picks another size. Imported under another name
# than __main__ (as the benchmark does), it builds the scene and leaves the
# frames to the caller: frame(seconds) draws and presents one.
import math
import os

import event
import gr
import image

BACKGROUND = 0xFF203040

EFFECT = """
// One texture on texture-coordinate set 0, times the scene's lighting.
texture baseTex < string Name = "base"; >;
sampler baseSampler < string Texture = "baseTex"; > = sampler_state {
    Texture = <baseTex>;
    MinFilter = Linear; MagFilter = Linear; MipFilter = Linear;
};
float4 ps(float2 uv : TEXCOORD0, float4 light : COLOR0) : COLOR { return tex2D(baseSampler, uv) * light; }
technique medium_base {
    pass p0 < bool AutoGenVS = true; string TexGen[2] = {"texCoord0", "allLighting_color"}; > {
        PixelShader = compile ps_2_0 ps();
    }
}
"""


def effect_file():
    folder = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                          "zentorix", "examples")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "spinning_box.fx")
    # Rewritten only when it changed, so the compiled file of an earlier run
    # stays newer than its source and is used as it is.
    old = open(path).read() if os.path.exists(path) else None
    if old != EFFECT:
        with open(path, "w") as f:
            f.write(EFFECT)
    return path


def checker(size, cells):
    img = image.create(gr.FORMAT_ARGB_8888, size, size)
    step = size // cells
    for y in range(size):
        for x in range(size):
            light = ((x // step) ^ (y // step)) & 1
            img.setPixel(x, y, 0xFFF0E0C0 if light else 0xFFB03020)
    return img


width, height = (int(v) for v in os.environ.get("ZX_EXAMPLE_SIZE", "640x360").split("x"))
device = gr.Device()
device.setMetric(gr.METRIC_SIZE_X, width)
device.setMetric(gr.METRIC_SIZE_Y, height)
device.setMode(gr.MODE_WINDOWED)
device.setTitle("Zentorix: spinning box")
if not device.validate():
    raise SystemExit("no graphics device")

texture = gr.Texture(checker(64, 8))
material = gr.Material(effect_file(), (texture,))

area = gr.Area()
camera = gr.Camera()
camera.setArea(area)
# The engine's up is -z. A camera's view starts about 100 units in front of
# it, so the scene is made at that scale.
camera.lookAt((0, -360, -150), (0, 0, 0), (0, 0, -1))

light = gr.Light(gr.LIGHT_DIRECTIONAL)
light.setColor((1.0, 0.95, 0.9), 1.0)
light.setAmbient((0.25, 0.25, 0.3), 1.0)
light.setDirection((0.4, 0.8, 0.45))

box = gr.buildBox((-80, -80, -80), (80, 80, 80), material)
box.setArea(area)

state = {"time": 0.0, "frames": 0}
# A tilted axis of unit length, so every face comes round.
AXIS = (0.6, 0.0, -0.8)


def frame(seconds):
    state["time"] += seconds
    state["frames"] += 1
    gr.transformPush(gr.TRANSFORM_WORLD)
    gr.transformIdentity(gr.TRANSFORM_WORLD)
    gr.transformRotate(gr.TRANSFORM_WORLD, state["time"] * 0.8, AXIS)
    box.setTransform()
    gr.transformPop(gr.TRANSFORM_WORLD)
    device.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BACKGROUND)
    device.renderFromCamera(camera)
    device.present()


limit = int(os.environ.get("ZX_EXAMPLE_FRAMES", "0"))


def advance(seconds):
    frame(seconds)
    if limit and state["frames"] >= limit:
        device.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BACKGROUND)
        device.renderFromCamera(camera)
        shot = device.readColorBuffer(gr.FORMAT_ARGB_8888, width, height)
        device.present()
        print("frames", state["frames"], "corner", hex(shot.getPixel(2, 2)), "background", hex(BACKGROUND),
              "centre", hex(shot.getPixel(width // 2, height // 2)), "size",
              "%dx%d" % (device.getMetric(gr.METRIC_SIZE_X), device.getMetric(gr.METRIC_SIZE_Y)))
        event.shutdown()


if __name__ == "__main__":
    event.register(event.ADVANCE, advance)
