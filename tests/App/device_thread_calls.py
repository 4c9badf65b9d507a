# Calls every documented call that can reach a graphics device, once each, on a
# second thread while the start script's thread drives the device (made below).
# Each call must work there or raise RuntimeError naming the one-thread rule;
# the test (DeviceThreadTest.cpp) reads the lines this prints. API, set before
# this runs, names the checkout's docs/API.md: every documented call of the modules that can
# reach a device is in CALLS or in NO_DEVICE (and every type of those modules
# has its constructor in one of them), so that a new call is not missed.
import os, re, sys, threading
import core, image, xml, voxel
import gr, post, console, viewport, panel, dx, mesh, loft, sh, particleField, meshBreaker, misc, package, curve

MODULES = ['gr', 'post', 'console', 'viewport', 'dx', 'mesh', 'loft', 'sh', 'particleField', 'meshBreaker',
           'misc', 'package', 'curve']

# --- What the calls work on, made on this (the device's) thread.
S = 64
d = gr.Device()
d.setMetric(gr.METRIC_SIZE_X, S)
d.setMetric(gr.METRIC_SIZE_Y, S)
d.setMode(gr.MODE_WINDOWED)
w = panel.Panel('device-thread', 200, 200)
w.addGrWindow(d, 'gr', '')
d.validate()
open('flat.fx', 'w').write('float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(1, 0, 0, 1); }\n'
                           'technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = '
                           '{"texCoord0"}; > { PixelShader = compile ps_2_0 ps(); } }\n')
mat = gr.Material('flat.fx', None)
img = image.create(gr.FORMAT_ARGB_8888, 8, 8)
img.save('t.dds')
tex = gr.Texture('t.dds', 0)
area = gr.Area()
cam = gr.Camera()
cam.setArea(area)
cam.lookAt((0, -300, 0), (0, 0, 0), (0, 0, -1))
box = gr.buildBox((-60, -60, -60), (60, 60, 60), mat)
box.setArea(area)
light = gr.Light(0)
dyn = gr.Dynaset(gr.FVF_POSITION | gr.FVF_NORMAL)
dbg = gr.DebugModel()
r2 = gr.Render2d()
rt = gr.createRenderTarget(16, 16, gr.FORMAT_ARGB_8888)
depth = gr.createDepthTexture(16, 16)
post.create()
con = console.Console(d)
v = viewport.Viewport(w, d)
m = mesh.Mesh()
m.set([0, 1, 2, 0, 2, 3], [(-60, 0, -60), (60, 0, -60), (60, 0, 60), (-60, 0, 60)],
      normals=[(0, -1, 0)] * 4)
m.save('m.mesh')
shape = [core.float3(0, 0, 0), core.float3(1, 0, 0), core.float3(1, 1, 0)]
lf = loft.createLoft(shape, [core.float3(0, 0, 0), core.float3(0, 0, 1)], [])
lf.tessellate(2, 2)
shv = sh.Sh()
pf = particleField.ParticleField()
mb = meshBreaker.MeshBreaker(m, mat, 'xAxis', 'fallDown')
cv = curve.Curve()
vox = voxel.Voxel(32, 32, 32)
vox.addBall((16, 16, 16), 8, 255)
dxm = dx.DxVoxelMesh(vox)
node = xml.load('x.xml') if os.path.exists('x.xml') else None
open('x.xml', 'w').write('<a/>')
package.create('p.trevk')
package.addFile('t.dds')
package.close()

# A cube of 4 x 4 half-float faces, one colour.
import struct
open('cube.dds', 'wb').write(struct.pack('<4sI I I I I I I 44x 8I 2I 12x', b'DDS ', 124, 0x1007, 4, 4, 0, 0, 1,
                                         32, 4, 113, 0, 0, 0, 0, 0, 0x1000, 0xFE00) +
                             struct.pack('<4H', 0x3C00, 0x3800, 0x3400, 0x3C00) * 96)

def draw(*args):
    pass

# --- The calls: (documented name, expression). Constructors are named by
# their type.
CALLS = [
    ('console.Console', 'console.Console(d)'),
    ('console.Console.isVisible', 'con.isVisible()'),
    ('console.Console.printf', "con.printf('x')"),
    ('console.Console.render', 'con.render(0.1)'),
    ('console.Console.show', 'con.show(True)'),
    ('curve.Curve.edit', "cv.edit('c')"),
    ('dx.DxVoxelMesh', 'dx.DxVoxelMesh(vox)'),
    ('dx.create', 'dx.create()'),
    ('dx.destroy', 'dx.destroy()'),
    ('dx.setPixelShaderConstant', 'dx.setPixelShaderConstant(0, core.float4(1, 2, 3, 4))'),
    ('dx.setVertexShaderConstant', 'dx.setVertexShaderConstant(0, core.float4(1, 2, 3, 4))'),
    ('dx.setVoxelShader', 'dx.setVoxelShader(tex)'),
    ('dx.DxVoxelMesh.draw', 'dxm.draw()'),
    ('gr.Area', 'gr.Area()'),
    ('gr.Camera', 'gr.Camera()'),
    ('gr.DebugModel', 'gr.DebugModel()'),
    ('gr.Device', 'gr.Device()'),
    ('gr.Dynaset', 'gr.Dynaset(gr.FVF_POSITION)'),
    ('gr.Light', 'gr.Light(0)'),
    ('gr.Material', "gr.Material('flat.fx', None)"),
    ('gr.Render2d', 'gr.Render2d()'),
    ('gr.Texture', "gr.Texture('t.dds', 0)"),
    ('gr.buildBox', 'gr.buildBox((0, 0, 0), (1, 1, 1), mat)'),
    ('gr.buildCylinder', 'gr.buildCylinder((0, 0), 1, (0, 1), 4, mat)'),
    ('gr.buildHeightField', 'gr.buildHeightField(img, 0, 0, 4, 1, 1, 1, 0, 0, mat)'),
    ('gr.buildRectangle', 'gr.buildRectangle((0, 0), (1, 1), 0, 0, mat)'),
    ('gr.buildSphere', 'gr.buildSphere((0, 0, 0), 1, 4, 4, mat)'),
    ('gr.createDepthTexture', 'gr.createDepthTexture(16, 16)'),
    ('gr.createRenderTarget', 'gr.createRenderTarget(16, 16, gr.FORMAT_ARGB_8888)'),
    ('gr.focusDeviceWindow', 'gr.focusDeviceWindow()'),
    ('gr.loadTextureCube', "gr.loadTextureCube('cube.dds')"),
    ('gr.setShadowProjection', 'gr.setShadowProjection(core.float4x4())'),
    ('gr.setShadowProjectionCascade',
     'gr.setShadowProjectionCascade(core.float4x4(), core.float4x4(), core.float4x4())'),
    ('gr.Camera.setFrustum', 'cam.setFrustum()'),
    ('gr.DebugModel.update', 'dbg.update()'),
    ('gr.Device.bindTexture', 'd.bindTexture(tex, 0)'),
    ('gr.Device.clear', 'd.clear(gr.CLEAR_COLOR, 0xFF000000)'),
    ('gr.Device.drawQuad', 'd.drawQuad(0, 0, 1, 1, 0, mat)'),
    ('gr.Device.flush', 'd.flush()'),
    ('gr.Device.getDebugMode', 'd.getDebugMode()'),
    ('gr.Device.getMetric', 'd.getMetric(gr.METRIC_SIZE_X)'),
    ('gr.Device.present', 'd.present()'),
    ('gr.Device.readColorBuffer', 'd.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)'),
    ('gr.Device.renderDepthAndShadows', 'd.renderDepthAndShadows(cam, depth, [], [])'),
    ('gr.Device.renderFromCamera', 'd.renderFromCamera(cam)'),
    ('gr.Device.setDebugMode', 'd.setDebugMode(0)'),
    ('gr.Device.setMaterialConstant', 'd.setMaterialConstant(0, (1, 1, 1, 1))'),
    ('gr.Device.setMetric', 'd.setMetric(gr.METRIC_SIZE_X, S)'),
    ('gr.Device.setMode', 'd.setMode(gr.MODE_WINDOWED)'),
    ('gr.Device.setRenderTarget', 'd.setRenderTarget(rt, True)'),
    ('gr.Device.setRenderTargetAndDepth', 'd.setRenderTargetAndDepth(rt, depth)'),
    ('gr.Device.setTitle', "d.setTitle('t')"),
    ('gr.Device.setViewport', 'd.setViewport((0, 0, 1, 1))'),
    ('gr.Device.showCursor', 'd.showCursor(True)'),
    ('gr.Device.validate', 'd.validate()'),
    ('gr.Dynaset.createModel', 'dyn.createModel(mat)'),
    ('gr.Model.duplicate', 'box.duplicate()'),
    ('gr.Model.setEffect', 'box.setEffect(0)'),
    ('gr.Model.setMaterial', 'box.setMaterial(mat)'),
    ('gr.Render2d.begin', 'r2.begin()'),
    ('gr.Render2d.drawLine', 'r2.drawLine(0, 0, 1, 1, 0xFFFFFFFF)'),
    ('gr.Render2d.drawRect', 'r2.drawRect(0, 0, 1, 1, 0xFFFFFFFF)'),
    ('gr.Render2d.drawText', "r2.drawText(0, 0, 'x', 0xFFFFFFFF)"),
    ('gr.Render2d.end', 'r2.end()'),
    ('gr.Texture.save', "rt.save('rt.png')"),
    ('gr.Texture.update', 'rt.update(16, 16, gr.FORMAT_ARGB_8888)'),
    ('loft.Loft.buildModel', 'lf.buildModel(mat)'),
    ('loft.Loft.buildSkinnedModel', 'lf.buildSkinnedModel(mat)'),
    ('mesh.Mesh', 'mesh.Mesh()'),
    ('mesh.Mesh.buildModel', 'm.buildModel(mat)'),
    ('mesh.Mesh.createModel', 'm.createModel(mat)'),
    ('mesh.Mesh.updateDynaset', 'm.updateDynaset(dyn)'),
    ('meshBreaker.MeshBreaker', "meshBreaker.MeshBreaker(m, mat, 'xAxis', 'fallDown')"),
    ('meshBreaker.MeshBreaker.animate', 'mb.animate(0.1)'),
    ('meshBreaker.MeshBreaker.getModel', 'mb.getModel()'),
    ('misc.createFontImage', "misc.createFontImage('DejaVu Sans', 12, 0, 1.0, 32, 32, [65])"),
    ('misc.renderCubemap', 'misc.renderCubemap(cam, (0, 0, 0), gr.FORMAT_ARGB_8888, 8)'),
    ('misc.rgbeEncodeCubemap', "misc.rgbeEncodeCubemap('cube.dds', 'out.dds')"),
    ('package.loadMaterial', "package.loadMaterial('flat.zmat2', None, 0)"),
    ('package.loadMesh', "package.loadMesh('m.mesh')"),
    ('package.loadTexture', "package.loadTexture('t.dds')"),
    ('package.loadTextureCube', "package.loadTextureCube('cube.dds')"),
    ('particleField.ParticleField', 'particleField.ParticleField()'),
    ('particleField.ParticleField.createModel', 'pf.createModel(mat)'),
    ('particleField.ParticleField.update', 'pf.update()'),
    ('post.add', 'post.add(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B, 0.5)'),
    ('post.addSmooth', 'post.addSmooth(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B, 0.5)'),
    ('post.applyScreenViewport', 'post.applyScreenViewport()'),
    ('post.begin', 'post.begin()'),
    ('post.blendScaled', 'post.blendScaled(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B, 0.5, 1)'),
    ('post.blurHorizontal', 'post.blurHorizontal(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B)'),
    ('post.blurVertical', 'post.blurVertical(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B)'),
    ('post.clear', 'post.clear(post.SURFACE_RT_SCREEN_A, gr.CLEAR_COLOR, 0xFF000000)'),
    ('post.combineAddMod2', 'post.combineAddMod2(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_QUARTER_A, '
                            'post.SURFACE_RT_SCREEN_B, 0.25)'),
    ('post.combineAddMod2Tint', 'post.combineAddMod2Tint(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_QUARTER_A, '
                                'post.SURFACE_RT_SCREEN_B, 0.25, 1, 1, (1, 1, 1, 1))'),
    ('post.combineHdr', 'post.combineHdr(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_QUARTER_A, '
                        'post.SURFACE_RT_SCREEN_B, 0.5, 0.5)'),
    ('post.contrast', 'post.contrast(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B, 0.5)'),
    ('post.copy', 'post.copy(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B)'),
    ('post.create', 'post.create(0xFFFFFFFF)'),
    ('post.debug', 'post.debug(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B, (0, 0, 1, 1))'),
    ('post.depthOfField', 'post.depthOfField(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_QUARTER_A, '
                          'post.SURFACE_DEPTH_TEXTURE, post.SURFACE_RT_SCREEN_B, 1, 1, 1, 100)'),
    ('post.depthTint', 'post.depthTint(post.SURFACE_RT_SCREEN_A, post.SURFACE_DEPTH_TEXTURE, '
                       'post.SURFACE_RT_SCREEN_B, tex, 0.5)'),
    ('post.depthUnproject', 'post.depthUnproject(post.SURFACE_DEPTH_TEXTURE, post.SURFACE_RT_SCREEN_B, '
                            'core.float4x4(), 100.0)'),
    ('post.destroy', 'post.destroy()'),
    ('post.downSample', 'post.downSample(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_QUARTER_A, None)'),
    ('post.downSampleHdr', 'post.downSampleHdr(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_QUARTER_A, '
                           '(0.1, 0.1, 0.1, 0))'),
    ('post.downSampleIntensity', 'post.downSampleIntensity(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_QUARTER_A, '
                                 '(0.1, 0.1, 0.1, 0))'),
    ('post.end', 'post.end()'),
    ('post.getScreenViewport', 'post.getScreenViewport()'),
    ('post.getSurface', 'post.getSurface(post.SURFACE_RT_SCREEN_A)'),
    ('post.getSurfaceDims', 'post.getSurfaceDims(post.SURFACE_RT_SCREEN_A)'),
    ('post.mod', 'post.mod(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B, 0.5)'),
    ('post.mod2x', 'post.mod2x(post.SURFACE_RT_SCREEN_A, post.SURFACE_RT_SCREEN_B, 0.5)'),
    ('post.render', 'post.render(post.SURFACE_RT_SCREEN_A, cam)'),
    ('post.renderShadows', 'post.renderShadows(cam, cam, (0, 0, 1))'),
    ('post.setRenderScale', 'post.setRenderScale(1)'),
    ('post.setRenderTarget', 'post.setRenderTarget(post.SURFACE_RT_SCREEN_A, True)'),
    ('post.setShadowDims', 'post.setShadowDims(256)'),
    ('post.setShadowRange', 'post.setShadowRange(100)'),
    ('post.vsmProject', 'post.vsmProject(post.SURFACE_DEPTH_TEXTURE, post.SURFACE_RT_SCREEN_A, '
                        'post.SURFACE_RT_SCREEN_B)'),
    ('sh.Sh.apply', 'shv.apply(box)'),
    ('sh.Sh.projectCubemap', "shv.projectCubemap('cube.dds')"),
    ('viewport.Viewport', 'viewport.Viewport(w, d)'),
    ('viewport.Viewport.frameBounds', 'v.frameBounds((0, 0, 0), 10)'),
    ('viewport.Viewport.maximize', 'v.maximize(0)'),
    ('viewport.Viewport.render', "v.render(0.1, 'draw')"),
    ('viewport.Viewport.setBackground', "v.setBackground('t.dds')"),
    ('viewport.Viewport.setLayout', 'v.setLayout(0)'),
    ('viewport.Viewport.setViewMode', 'v.setViewMode(0, 0)'),
    ('viewport.Viewport.tile', 'v.tile()'),
    ('panel.Panel.addGrWindow', "w.addGrWindow(d, 'gr2', '')"),
    ('package.open', "package.open('p.trevk')"),
    ('package.runScript', "package.runScript('missing.py')"),
]

# Documented calls that reach no device: the engine's own state (transforms,
# cameras, lights, models, meshes, curves), files and windows of the tool kit.
NO_DEVICE = '''
console.Console.isVisible
curve.Curve curve.Curve.bindAudio curve.Curve.evaluate curve.Curve.read curve.Curve.save
gr.perfGetCounter gr.transformBasis gr.transformCoord
gr.transformGet gr.transformGetFrustum gr.transformIdentity gr.transformLookAt gr.transformOrtho
gr.transformPerspective gr.transformPop gr.transformProject gr.transformPush gr.transformRotate gr.transformScale
gr.transformSet gr.transformTransformation gr.transformTranslate gr.Camera.lookAt gr.Camera.setArea
gr.DebugModel.addBox gr.DebugModel.addLine gr.DebugModel.addTriangle gr.DebugModel.clear gr.DebugModel.setArea
gr.Light.setAmbient gr.Light.setColor gr.Light.setDirection gr.Light.setPosition gr.Model gr.Model.setArea
gr.Model.setMaterialConstant gr.Model.setTransform gr.Model.setVisible
loft.Loft loft.createLoft loft.Loft.appendMesh loft.Loft.buildCollision loft.Loft.tessellate
loft.Loft.tessellateFins
mesh.Mesh.findTrisInBox mesh.Mesh.getBounds mesh.Mesh.load mesh.Mesh.reduce mesh.Mesh.relax mesh.Mesh.save
mesh.Mesh.set mesh.Mesh.transform
misc.createFontMesh misc.getDesktopImage misc.getPixel misc.mouseDown misc.mouseMove misc.mouseUp misc.sleep
package.addFile package.close package.create package.loadXml package.opened
particleField.ParticleField.add particleField.ParticleField.clear
sh.Sh sh.Sh.add sh.Sh.addDirectionalLight sh.Sh.addHemisphericalLight sh.Sh.get sh.Sh.scale sh.Sh.set
viewport.Viewport.enableInput viewport.Viewport.getActive viewport.Viewport.getCameraPosition
viewport.Viewport.getCameraTarget viewport.Viewport.getGridVisible viewport.Viewport.setBrush
viewport.Viewport.setCameraPosition viewport.Viewport.setCameraTarget viewport.Viewport.setGridSize
viewport.Viewport.setGridVisible viewport.Stroke
'''.split()

# --- Coverage: every documented call and every type of these modules.
named = [name for name, _ in CALLS]
known = set(named) | set(NO_DEVICE)
documented = re.findall(r'^### `([\w.]+)`', open(API).read(), re.M)
for name in documented:
    if name.split('.')[0] in MODULES and name not in known:
        print('uncovered', name, flush=True)
for module in MODULES:
    for attr in dir(sys.modules[module]):
        if isinstance(getattr(sys.modules[module], attr), type) and module + '.' + attr not in known:
            print('uncovered', module + '.' + attr, flush=True)
for name in known:
    if name not in documented and name.count('.') == 2 and name != 'panel.Panel.addGrWindow':
        print('not documented', name, flush=True)

# --- Each call on a thread of its own while this one owns the device.
def attempt(expression, out):
    try:
        eval(expression, globals())
        out.append('ok')
    except RuntimeError as e:
        out.append('RuntimeError: ' + str(e))
    except BaseException as e:
        out.append('other %s: %s' % (type(e).__name__, e))

for name, expression in CALLS:
    print('call', name, flush=True)
    out = []
    t = threading.Thread(target=attempt, args=(expression, out))
    t.start()
    t.join()
    print('result', name, '|', out[0], flush=True)

# --- The same calls taken on this thread (the callable and its arguments, a
# bound method for a method) and made on another: the rule is checked in the
# call, not where the callable was found.
import ast

def bound(expression):
    call = ast.parse(expression, mode='eval').body
    function = eval(compile(ast.Expression(call.func), '<call>', 'eval'), globals())
    args = [eval(compile(ast.Expression(a), '<arg>', 'eval'), globals()) for a in call.args]
    return lambda: function(*args)

def attempt_call(function, out):
    try:
        function()
        out.append('ok')
    except RuntimeError as e:
        out.append('RuntimeError: ' + str(e))
    except BaseException as e:
        out.append('other %s: %s' % (type(e).__name__, e))

for name, expression in CALLS:
    print('bound-call', name, flush=True)
    out = []
    t = threading.Thread(target=attempt_call, args=(bound(expression), out))
    t.start()
    t.join()
    print('bound-result', name, '|', out[0], flush=True)

# The device still draws on its own thread, and the run ends with the code
# asked for.
post.end()
d.setRenderTarget(None, True)
d.clear(gr.CLEAR_COLOR, 0xFF00FF00)
i = d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)
d.present()
print('drawn', hex(i.getPixel(S // 2, S // 2)), flush=True)
sys.exit(3)
