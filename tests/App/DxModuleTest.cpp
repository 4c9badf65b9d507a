// The dx module through the real program: the module functions without and
// with a device, the constant setters' types and register bounds, and, when
// the program has the voxel module, a voxel block drawn with the built-in
// shaders and an RGBE cube made by misc.rgbeEncodeCubemap.
#include "DemoModuleSupport.h"

namespace {

TEST(DxModule, FunctionsWithoutAndWithADeviceAndTheirMisuse) {
    const DemoRun r = DemoRunScript(std::string(DemoErrScript()) +
        "import dx, core, event\n"
        "v4, m3, m4 = core.float4(1, 2, 3, 4), core.float4x3(), core.float4x4()\n"
        // Nothing to talk to yet: every call returns None and does nothing.
        "print('no device', dx.setVertexShaderConstant(0, v4), dx.setPixelShaderConstant(3, m4), dx.create(), dx.destroy())\n"
        "print(err(lambda: dx.DxVoxelMesh(5)))\n"
        "print(err(lambda: dx.setVoxelShader(v4)))\n"
        "print(err(lambda: dx.setVertexShaderConstant(0, (1, 2, 3, 4))))\n"
        "print(err(lambda: dx.setVertexShaderConstant(254, m4)))\n"
        "print(err(lambda: dx.setPixelShaderConstant(222, m3)))\n"
        "print(err(lambda: dx.setPixelShaderConstant(-1, v4)))\n"
        + DemoDeviceScript() +
        "dx.create()\n"
        "dx.create()\n"
        "print('device', dx.setVertexShaderConstant(252, m4), dx.setPixelShaderConstant(221, m3),\n"
        "      dx.setVertexShaderConstant(7, v4))\n"
        "print(err(lambda: dx.setVertexShaderConstant(253, m4)))\n"
        "print(dx.DxVoxelMesh.draw.__doc__)\n"
        "dx.destroy()\n"
        "dx.destroy()\n"
        "print('done')\n"
        "event.shutdown()\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "no device None None None None");
    EXPECT_HAS(r.out, "TypeError: DxVoxelMesh expected a voxel.Voxel, not int.");
    EXPECT_HAS(r.out, "TypeError: Expected gr.Texture.");
    EXPECT_HAS(r.out, "TypeError: setVertexShaderConstant expected a core.float4, float4x3 or core.float4x4, not tuple.");
    EXPECT_HAS(r.out, "ValueError: setVertexShaderConstant: registers 254 to 257 are beyond the last register, 255.");
    EXPECT_HAS(r.out, "ValueError: setPixelShaderConstant: registers 222 to 224 are beyond the last register, 223.");
    EXPECT_HAS(r.out, "ValueError: setPixelShaderConstant: registers 4294967295");
    EXPECT_HAS(r.out, "validate True");
    EXPECT_HAS(r.out, "device None None None");
    EXPECT_HAS(r.out, "ValueError: setVertexShaderConstant: registers 253 to 256");
    EXPECT_HAS(r.out, "draw()\n\nRender the mesh");
    EXPECT_HAS(r.out, "done");
}

// With the voxel module: a box of cells drawn with the module's shaders over
// an RGBE environment of one colour lands where the transform puts it, in the
// colour the shader gives for that environment, and an empty block draws
// nothing; a block of another size is refused.
TEST(DxModule, DrawsAVoxelBlockWithItsShaders) {
    const DemoRun r = DemoRunScript(DemoDeviceScript() +
        "import dx, misc, voxel, struct, math\n"
        // An environment of (1, 0.5, 0.25) everywhere: half floats, then RGBE.
        "h = struct.pack('<4sI I I I I I I 44x 8I 2I 12x', b'DDS ', 124, 0x1007, 4, 4, 0, 0, 1,\n"
        "                32, 4, 113, 0, 0, 0, 0, 0, 0x1000, 0xFE00)\n"
        "open('env.dds', 'wb').write(h + struct.pack('<4H', 0x3C00, 0x3800, 0x3400, 0x3C00) * 96)\n"
        "print('rgbe', misc.rgbeEncodeCubemap('env.dds', 'env_rgbe.dds'))\n"
        "env = gr.loadTextureCube('env_rgbe.dds')\n"
        "v = voxel.Voxel(32, 32, 32)\n"
        "v.box((8, 8, 8), (23, 23, 23), 255)\n"
        "mesh = dx.DxVoxelMesh(v)\n"
        "print('mesh', mesh.triangleCount > 0, mesh.vertexCount > 0)\n"
        "empty = dx.DxVoxelMesh(voxel.Voxel(32, 32, 32))\n"
        "print('empty', empty.triangleCount)\n"
        "print(err(lambda: dx.DxVoxelMesh(voxel.Voxel(64, 64, 64))))\n"
        "dx.create()\n"
        // Clip = P / 16 - 1 on x and y, depth 0.25 + z / 64: the block fills
        // the view, its side at z = 7.5 nearest.
        "wvp = core.float4x4()\n"
        "wvp._11, wvp._14, wvp._22, wvp._24, wvp._33, wvp._34 = 1 / 16, -1, 1 / 16, -1, 1 / 64, 0.25\n"
        "dx.setVertexShaderConstant(0, wvp)\n"
        "dx.setVertexShaderConstant(4, core.float4x3())\n"
        "dx.setVertexShaderConstant(7, core.float4(16, 16, -100000, 1))\n"
        "d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, 0xFF000000)\n"
        "d.flush()\n"
        "dx.setVoxelShader(env)\n"
        "empty.draw()\n"
        "mesh.draw()\n"
        "shot = d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)\n"
        "c = shot.getPixel(S // 2, S // 2)\n"
        // The face towards the camera: n . v = -1 (the normal points inwards),
        // f = 4, h = 4 * colour + 1, out = h / (1 + h).
        "want = [round(255 * (4 * k + 1) / (4 * k + 2)) for k in (1.0, 0.5, 0.25)]\n"
        "got = [(c >> 16) & 255, (c >> 8) & 255, c & 255]\n"
        "print('centre', all(abs(a - b) <= 3 for a, b in zip(got, want)), got, want)\n"
        "print('corner', hex(shot.getPixel(1, 1) & 0xFFFFFF))\n"
        "dx.destroy()\n"
        "event.shutdown()\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_HAS(r.out, "rgbe True");
    EXPECT_HAS(r.out, "mesh True True");
    EXPECT_HAS(r.out, "empty 0");
    EXPECT_HAS(r.out, "ValueError: DxVoxelMesh takes a voxel.Voxel of 32 x 32 x 32 cells, not 64 x 64 x 64.");
    EXPECT_HAS(r.out, "centre True");
    EXPECT_HAS(r.out, "corner 0x0");
}

}  // namespace
