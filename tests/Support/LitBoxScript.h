// The scene of the tests that read a lit, textured box back from the picture.
#pragma once

#include <string>

// Python lines that write `effect` to lit.fx, make a validated W x H (64 x 64)
// device and the material `material` of lit.fx over a 4 x 4 texture all of
// the colour `texel` (a Python 0xAARRGGBB literal), run `afterMaterial`, then
// make a camera in an area looking at a box of the material (the face
// towards the camera fills the picture's centre) and centre(): draws a frame
// from the camera on black, reads it back, presents it and returns the
// pixel at its centre.
inline std::string TestLitBoxScript(const std::string& effect, const char* texel, const char* afterMaterial = "") {
    return "import gr, image, os\n"
           "open('lit.fx', 'w').write('''" +
           effect +
           "''')\n"
           "W, H = 64, 64\n"
           "device = gr.Device()\n"
           "device.setMetric(gr.METRIC_SIZE_X, W)\n"
           "device.setMetric(gr.METRIC_SIZE_Y, H)\n"
           "device.setMode(gr.MODE_WINDOWED)\n"
           "assert device.validate()\n"
           "img = image.create(gr.FORMAT_ARGB_8888, 4, 4)\n"
           "for y in range(4):\n"
           "    for x in range(4):\n"
           "        img.setPixel(x, y, " +
           texel +
           ")\n"
           "material = gr.Material('lit.fx', (gr.Texture(img),))\n" +
           afterMaterial +
           "area = gr.Area()\n"
           "camera = gr.Camera()\n"
           "camera.setArea(area)\n"
           "camera.lookAt((0, -400, 0), (0, 0, 0), (0, 0, -1))\n"
           "box = gr.buildBox((-80, -80, -80), (80, 80, 80), material)\n"
           "box.setArea(area)\n"
           "def centre():\n"
           "    device.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0xFF000000)\n"
           "    device.renderFromCamera(camera)\n"
           "    s = device.readColorBuffer(gr.FORMAT_ARGB_8888, W, H)\n"
           "    device.present()\n"
           "    return s.getPixel(W // 2, H // 2)\n";
}
