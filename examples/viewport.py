# Four views of a small scene in a panel window, with the on-screen console.
#
# Top, Front, Left and Perspective views of a few boxes and balls standing on
# the floor grid (the world's up is -z). In any view: right drag orbits,
# middle drag pans, Alt + right drag dollies, the wheel zooms; Space maximises
# the view under the pointer (again to tile); the letters B, F, L, P and T
# switch the active view's mode, C resets its camera and G hides its grid; a
# right click on a view's name opens its menu. The backtick opens the console:
# a typed line runs as a Python statement ("frame()" frames the scene in the
# active view, "layout(1)" splits the window in two). Left clicks reach the
# brush, which prints where the pick ray meets the floor.
#
# ZX_EXAMPLE_FRAMES=n stops by itself after n frames and prints each view's
# camera position; ZX_EXAMPLE_SHOT=file.bmp then also saves the last frame.
# ZX_EXAMPLE_SIZE=WxH picks another size.
import math
import os

import console
import event
import gr
import image
import panel
import ui
import viewport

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
    path = os.path.join(folder, "viewport.fx")
    old = open(path).read() if os.path.exists(path) else None
    if old != EFFECT:
        with open(path, "w") as f:
            f.write(EFFECT)
    return path


def plain(color):
    img = image.create(gr.FORMAT_ARGB_8888, 4, 4)
    for y in range(4):
        for x in range(4):
            img.setPixel(x, y, color)
    return gr.Texture(img)


width, height = (int(v) for v in os.environ.get("ZX_EXAMPLE_SIZE", "960x640").split("x"))
window = panel.Panel("Zentorix: viewport", width, height)
device = gr.Device()
device.setMetric(gr.METRIC_SIZE_X, width)
device.setMetric(gr.METRIC_SIZE_Y, height)
device.setMode(gr.MODE_WINDOWED)
window.addGrWindow(device, "gr", "")
if not device.validate():
    raise SystemExit("no graphics device")

views = viewport.Viewport(window, device)
# The grid's size also sets how deep the views reach, and the perspective
# view's near plane lies at about 0.6 of it (150 units here): a grid about
# twice the scene's size, with the perspective camera starting well outside
# it, lets the wheel zoom in until an object fills the view before the near
# plane cuts into it.
views.setGridSize(256, 32)
views.setCameraPosition(3, (450, -450, -450), True)

area = gr.Area()
camera = gr.Camera()
camera.setArea(area)
light = gr.Light(gr.LIGHT_DIRECTIONAL)
light.setColor((1.0, 0.95, 0.9), 1.0)
light.setAmbient((0.3, 0.3, 0.35), 1.0)
light.setDirection((0.4, 0.7, 0.6))

shapes = []
effect = effect_file()
for i, (x, y, size, color) in enumerate([(-150, -100, 80, 0xFFC04030), (125, -75, 60, 0xFF3070C0),
                                         (0, 150, 100, 0xFF40A050), (-175, 175, 45, 0xFFD0B040)]):
    material = gr.Material(effect, (plain(color),))
    if i % 2:
        model = gr.buildSphere((x, y, -size / 2), size / 2, 24, 16, material)
    else:
        model = gr.buildBox((x - size / 2, y - size / 2, -size), (x + size / 2, y + size / 2, 0), material)
    model.setArea(area)
    shapes.append(model)


def draw(position, target):
    # The manager has set this view's transforms: the camera takes them.
    camera.setFrustum()
    device.renderFromCamera(camera)


class Brush:
    def onMouseDown(self, stroke):
        if stroke.button != ui.BUTTON_LEFT or abs(stroke.b.z) < 1e-6:
            return False
        t = -stroke.a.z / stroke.b.z
        hit = (stroke.a.x + stroke.b.x * t, stroke.a.y + stroke.b.y * t)
        shell.printf("floor at (%.0f, %.0f)" % hit)
        return False

    def onMouseMove(self, stroke):
        return False

    def onMouseUp(self, stroke):
        return False

    def onKeyDown(self, key):
        return False

    def onKeyUp(self, key):
        return False


views.setBrush(Brush())
shell = console.Console(device, "command")
shell.printf("Four views: drag with the right button to orbit, the middle one to pan.")


# A sphere around the scene: the shapes on the floor and the space above them.
SCENE_CENTRE = (0.0, 25.0, -50.0)
SCENE_RADIUS = 250.0


def frame():
    views.frameBounds(SCENE_CENTRE, SCENE_RADIUS)


def frame_flat_views():
    # The three flat views keep their direction and move back until the
    # scene fits across their shorter side: a flat view shows tan(fov / 2)
    # times its camera's distance on each side of its centre (fov 45 degrees).
    reach = SCENE_RADIUS * max(1.0, width / height) / math.tan(math.pi / 8)
    for index in range(3):
        p, t = views.getCameraPosition(index), views.getCameraTarget(index)
        d = (p.x - t.x, p.y - t.y, p.z - t.z)
        length = math.sqrt(sum(c * c for c in d))
        views.setCameraTarget(index, SCENE_CENTRE, True)
        views.setCameraPosition(index, tuple(c + reach * v / length for c, v in zip(SCENE_CENTRE, d)), True)


frame_flat_views()


def layout(kind):
    views.setLayout(kind)


def command(line):
    try:
        exec(line, globals())
    except Exception as error:
        shell.printf("%s: %s" % (type(error).__name__, error))


state = {"frames": 0}
limit = int(os.environ.get("ZX_EXAMPLE_FRAMES", "0"))


def advance(seconds):
    if not panel.advanceAll(False):
        event.shutdown()
        return
    state["frames"] += 1
    views.render(seconds, "draw")
    shell.render(seconds)
    if limit and state["frames"] >= limit and os.environ.get("ZX_EXAMPLE_SHOT"):
        shot = device.readColorBuffer(gr.FORMAT_ARGB_8888, width, height)
        shot.save(os.environ["ZX_EXAMPLE_SHOT"], gr.FORMAT_XRGB_8888)
    device.present()
    if limit and state["frames"] >= limit:
        for index in range(4):
            p = views.getCameraPosition(index)
            print("view", index, "camera", "(%.1f, %.1f, %.1f)" % (p.x, p.y, p.z))
        print("frames", state["frames"], "active", views.getActive(), "size",
              "%dx%d" % (device.getMetric(gr.METRIC_SIZE_X), device.getMetric(gr.METRIC_SIZE_Y)))
        event.shutdown()


event.register(event.ADVANCE, advance)
