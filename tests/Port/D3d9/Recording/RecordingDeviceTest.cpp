// Recording device: D3D9 defaults, Gets, resources in memory, the call record,
// injected results, the object's identity and format answers.
#include <gtest/gtest.h>

#include <cstring>

#include "Port/D3d9/Recording/D9Replay.h"
#include "Port/D3d9/Recording/RecordingDevice.h"

namespace {

// Gives the bit pattern of a float as a u32, because render and sampler states pass floats through
// u32 slots. The memcpy keeps the bits and avoids a numeric conversion: F(1.0f) is 0x3F800000, and
// F(-0.5f) is the 0xBF000000 that the call record prints.
u32 F(float f) {
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}

// gtest builds a new fixture for each test, so states, bindings and the call record start fresh.
// SetUp creates the object and a 64x32 device through Create, the test works on device through the
// D3D9 interface and on rec for the recording extras, and TearDown releases the device before its
// object. rec is the same object as device and holds no reference of its own.
struct RecordingFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    RecordingDevice* rec = nullptr;

    // The fixture device has an automatic D24S8 depth buffer. The D9ZB_TRUE row of the defaults
    // table depends on that, as D9RS_ZENABLE starts at 0 without one.
    void SetUp() override { Create(true); }
    // The ASSERT macros leave the function with a plain return, so this must stay void. A failure
    // here marks SetUp as failed, gtest then skips the test body and still runs TearDown, which
    // copes with null pointers.
    void Create(bool autoDepth) {
        object = RecordingCreateObject(D9_SDK_VERSION);
        ASSERT_NE(object, nullptr);
        D9PresentParams pp;
        pp.backBufferWidth = 64;
        pp.backBufferHeight = 32;
        pp.backBufferFormat = D9FMT_X8R8G8B8;
        pp.enableAutoDepthStencil = autoDepth;
        pp.autoDepthStencilFormat = D9FMT_D24S8;
        ASSERT_EQ(object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device),
                  D9_OK);
        // An unchecked downcast. It holds because the device comes from RecordingCreateObject; a
        // device of another backend must not be put here.
        rec = static_cast<RecordingDevice*>(device);
    }
    // Release must report 0, so a test that leaks a reference to the device fails here. A test
    // that releases the device itself has to set device to null first, as
    // ObjectsOutliveTheirDeviceSafely does, or it would be released twice.
    void TearDown() override {
        if (device) {
            EXPECT_EQ(device->Release(), 0u);
        }
        if (object) object->Release();
    }
};

// Compares a fresh device with a table of D3D9 defaults, then probes the end of the state table.
// No test step may set a state before the loop, since the loop reads the device as it was created.
TEST_F(RecordingFixture, RenderStateDefaultsAreD3d9s) {
    struct Row {
        // Raw state values. States that hold floats are written with F, so D9RS_FOGEND expects the
        // bits of 1.0f and not the integer 1.
        u32 state, value;
    } rows[] = {
        {D9RS_ZENABLE, D9ZB_TRUE}, {D9RS_FILLMODE, 3}, {D9RS_SHADEMODE, 2}, {D9RS_ZWRITEENABLE, 1},
        {D9RS_ALPHATESTENABLE, 0}, {D9RS_LASTPIXEL, 1}, {D9RS_SRCBLEND, 2}, {D9RS_DESTBLEND, 1},
        {D9RS_CULLMODE, 3}, {D9RS_ZFUNC, 4}, {D9RS_ALPHAREF, 0}, {D9RS_ALPHAFUNC, 8}, {D9RS_DITHERENABLE, 0},
        {D9RS_ALPHABLENDENABLE, 0}, {D9RS_FOGENABLE, 0}, {D9RS_SPECULARENABLE, 0}, {D9RS_FOGCOLOR, 0},
        {D9RS_FOGTABLEMODE, 0}, {D9RS_FOGSTART, F(0.0f)}, {D9RS_FOGEND, F(1.0f)}, {D9RS_FOGDENSITY, F(1.0f)},
        {D9RS_RANGEFOGENABLE, 0}, {D9RS_STENCILENABLE, 0}, {D9RS_STENCILFAIL, 1}, {D9RS_STENCILZFAIL, 1},
        {D9RS_STENCILPASS, 1}, {D9RS_STENCILFUNC, 8}, {D9RS_STENCILREF, 0}, {D9RS_STENCILMASK, 0xFFFFFFFF},
        {D9RS_STENCILWRITEMASK, 0xFFFFFFFF}, {D9RS_TEXTUREFACTOR, 0xFFFFFFFF}, {D9RS_WRAP0, 0}, {D9RS_CLIPPING, 1},
        {D9RS_LIGHTING, 1}, {D9RS_AMBIENT, 0}, {D9RS_COLORVERTEX, 1}, {D9RS_LOCALVIEWER, 1},
        {D9RS_NORMALIZENORMALS, 0}, {D9RS_DIFFUSEMATERIALSOURCE, 1}, {D9RS_SPECULARMATERIALSOURCE, 2},
        {D9RS_AMBIENTMATERIALSOURCE, 0}, {D9RS_VERTEXBLEND, 0}, {D9RS_CLIPPLANEENABLE, 0},
        {D9RS_POINTSIZE, F(1.0f)}, {D9RS_POINTSIZE_MIN, F(1.0f)}, {D9RS_POINTSCALE_A, F(1.0f)},
        {D9RS_MULTISAMPLEANTIALIAS, 1}, {D9RS_MULTISAMPLEMASK, 0xFFFFFFFF}, {D9RS_DEBUGMONITORTOKEN, 0xBAADCAFE},
        {D9RS_POINTSIZE_MAX, F(64.0f)}, {D9RS_COLORWRITEENABLE, 0xF}, {D9RS_BLENDOP, 1}, {D9RS_POSITIONDEGREE, 3},
        {D9RS_NORMALDEGREE, 1}, {D9RS_SCISSORTESTENABLE, 0}, {D9RS_SLOPESCALEDEPTHBIAS, 0},
        {D9RS_MINTESSELLATIONLEVEL, F(1.0f)}, {D9RS_MAXTESSELLATIONLEVEL, F(1.0f)}, {D9RS_ADAPTIVETESS_Y, 0},
        {D9RS_ADAPTIVETESS_Z, F(1.0f)}, {D9RS_TWOSIDEDSTENCILMODE, 0}, {D9RS_CCW_STENCILFUNC, 8},
        {D9RS_COLORWRITEENABLE3, 0xF}, {D9RS_BLENDFACTOR, 0xFFFFFFFF}, {D9RS_SRGBWRITEENABLE, 0},
        {D9RS_DEPTHBIAS, 0}, {D9RS_SEPARATEALPHABLENDENABLE, 0}, {D9RS_SRCBLENDALPHA, 2}, {D9RS_DESTBLENDALPHA, 1},
        {D9RS_BLENDOPALPHA, 1},
    };
    for (const Row& row : rows) {
        // 12345 is not the expected value of a row, so a Get that returns D9_OK without writing
        // its output still fails the comparison.
        u32 v = 12345;
        ASSERT_EQ(device->GetRenderState(row.state, &v), D9_OK) << row.state;
        EXPECT_EQ(v, row.value) << "state " << row.state;
    }
    // Every id 0..209 answers; 210 is past the table.
    for (u32 s = 0; s < D9RS_COUNT; ++s) {
        u32 v;
        EXPECT_EQ(device->GetRenderState(s, &v), D9_OK);
    }
    u32 v;
    // D9RS_COUNT is the first id past the table. Both directions must refuse it, so a Set cannot
    // write behind the last entry.
    EXPECT_EQ(device->GetRenderState(D9RS_COUNT, &v), D9ERR_INVALIDCALL);
    EXPECT_EQ(device->SetRenderState(D9RS_COUNT, 1), D9ERR_INVALIDCALL);
}

// A plain TEST, because the fixture builds its device with a depth buffer and this one needs both
// variants. Each pass makes and releases its own object and device, so nothing carries over from
// the pass without depth to the one with it.
TEST(RecordingDevice, ZEnableDefaultFollowsTheAutomaticDepthBuffer) {
    for (bool autoDepth : {false, true}) {
        ID9Object* object = RecordingCreateObject(D9_SDK_VERSION);
        D9PresentParams pp;
        pp.backBufferWidth = 8;
        pp.backBufferHeight = 8;
        pp.enableAutoDepthStencil = autoDepth;
        pp.autoDepthStencilFormat = D9FMT_D16;
        ID9Device* device = nullptr;
        ASSERT_EQ(object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device),
                  D9_OK);
        // 7 is neither of the expected answers, so an output left untouched shows up as a failure.
        u32 z = 7;
        device->GetRenderState(D9RS_ZENABLE, &z);
        EXPECT_EQ(z, autoDepth ? 1u : 0u);
        // Without a depth buffer the call answers D9ERR_NOTFOUND and ds has nothing to release,
        // hence D9SafeRelease below in place of a direct ds->Release().
        ID9Surface* ds = nullptr;
        EXPECT_EQ(device->GetDepthStencilSurface(&ds), autoDepth ? D9_OK : D9ERR_NOTFOUND);
        D9SafeRelease(ds);
        // A depth clear without a depth buffer is refused.
        EXPECT_EQ(device->Clear(0, nullptr, D9CLEAR_ZBUFFER, 0, 1.0f, 0), autoDepth ? D9_OK : D9ERR_INVALIDCALL);
        EXPECT_EQ(device->Release(), 0u);
        object->Release();
    }
}

// Reads the defaults of the pixel samplers and texture stages on a device that no one has touched.
// Both tables are checked for all units, since stage defaults differ between stage 0 and the rest.
TEST_F(RecordingFixture, SamplerAndStageDefaults) {
    for (u32 s = 0; s < D9_SAMPLERS; ++s) {
        // The position is the number of the sampler state. Entries 1 to 3 are the address modes
        // (1, wrap), 5 and 6 the mag and min filters (1, point), 7 the mip filter (0, none) and 10
        // the maximum anisotropy (1). Entry 0 has no named state, yet the device answers it with
        // 0.
        u32 expect[D9SAMP_COUNT] = {0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0};
        for (u32 t = 0; t < D9SAMP_COUNT; ++t) {
            u32 v = 99;
            ASSERT_EQ(device->GetSamplerState(s, t, &v), D9_OK);
            EXPECT_EQ(v, expect[t]) << "sampler " << s << " state " << t;
        }
    }
    u32 v;
    // Sampler 16 lies past the pixel samplers and below the vertex texture samplers, which start
    // at 257, so it belongs to neither range.
    EXPECT_EQ(device->GetSamplerState(16, D9SAMP_ADDRESSU, &v), D9ERR_INVALIDCALL);
    for (u32 stage = 0; stage < D9_STAGES; ++stage) {
        // Stage 0 starts with modulate (4) for colour and select-argument-1 (2) for alpha, while
        // the later stages start disabled (1). The texture coordinate index defaults to the number
        // of the stage, so the table is rebuilt in each pass.
        struct Row {
            u32 type, value;
        } rows[] = {
            {D9TSS_COLOROP, stage == 0 ? 4u : 1u}, {D9TSS_COLORARG1, 2}, {D9TSS_COLORARG2, 1},
            {D9TSS_ALPHAOP, stage == 0 ? 2u : 1u}, {D9TSS_ALPHAARG1, 2}, {D9TSS_ALPHAARG2, 1},
            {D9TSS_BUMPENVMAT00, 0}, {D9TSS_BUMPENVMAT11, 0}, {D9TSS_TEXCOORDINDEX, stage},
            {D9TSS_TEXTURETRANSFORMFLAGS, 0}, {D9TSS_COLORARG0, 1}, {D9TSS_ALPHAARG0, 1}, {D9TSS_RESULTARG, 1},
            {D9TSS_CONSTANT, 0},
        };
        for (const Row& row : rows) {
            ASSERT_EQ(device->GetTextureStageState(stage, row.type, &v), D9_OK);
            EXPECT_EQ(v, row.value) << "stage " << stage << " state " << row.type;
        }
    }
    EXPECT_EQ(device->GetTextureStageState(8, D9TSS_COLOROP, &v), D9ERR_INVALIDCALL);
}

// Sets one value of several kinds, reads them back through the matching Gets, then checks how the
// same calls read in the record. The refused calls in between must leave the earlier values in
// place.
TEST_F(RecordingFixture, GetsAnswerWhatWasSetAndTheRecordReadsAsCalls) {
    EXPECT_EQ(device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE), D9_OK);
    EXPECT_EQ(device->SetSamplerState(13, D9SAMP_MIPMAPLODBIAS, F(-0.5f)), D9_OK);
    EXPECT_EQ(device->SetTextureStageState(2, D9TSS_COLOROP, D9TOP_ADD), D9_OK);
    float c[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(device->SetVertexShaderConstantF(64, c, 2), D9_OK);
    // Two registers from 255 would reach register 256, one past the last of the 256 float
    // constants, so the whole write is refused.
    EXPECT_EQ(device->SetVertexShaderConstantF(255, c, 2), D9ERR_INVALIDCALL);
    // Fits the 64x32 target: 4 + 16 = 20 across and 2 + 8 = 10 down. The next viewport does not,
    // as 60 + 16 = 76 is wider than 64, and the later GetViewport shows that the refused one
    // changed nothing.
    D9Viewport vp = {4, 2, 16, 8, 0.0f, 1.0f};
    EXPECT_EQ(device->SetViewport(&vp), D9_OK);
    D9Viewport big = {60, 0, 16, 8, 0.0f, 1.0f};
    EXPECT_EQ(device->SetViewport(&big), D9ERR_INVALIDCALL);
    float plane[4] = {0, 1, 0, 0.5f};
    EXPECT_EQ(device->SetClipPlane(0, plane), D9_OK);

    u32 v;
    device->GetRenderState(D9RS_CULLMODE, &v);
    EXPECT_EQ(v, u32(D9CULL_NONE));
    device->GetSamplerState(13, D9SAMP_MIPMAPLODBIAS, &v);
    EXPECT_EQ(v, F(-0.5f));
    device->GetTextureStageState(2, D9TSS_COLOROP, &v);
    EXPECT_EQ(v, u32(D9TOP_ADD));
    float back[8];
    device->GetVertexShaderConstantF(64, back, 2);
    // A byte comparison, so the constants must come back bit for bit and not just nearly equal.
    EXPECT_EQ(std::memcmp(back, c, sizeof c), 0);
    D9Viewport got;
    device->GetViewport(&got);
    EXPECT_EQ(got.x, 4u);
    EXPECT_EQ(got.height, 8u);
    float gp[4];
    device->GetClipPlane(0, gp);
    EXPECT_EQ(gp[3], 0.5f);

    std::string text = rec->CallsText();
    // The record prints states by number: D9RS_CULLMODE is 22 and D9CULL_NONE is 1. Constant
    // writes show the first register, the register count and the size of the data, here 2
    // registers of 16 bytes, which gives 32.
    EXPECT_NE(text.find("SetRenderState(22, 0x1)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SetSamplerState(13, 8, 0xBF000000)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SetVertexShaderConstantF(64, 2) +32 bytes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SetViewport(4, 2, 16, 8, 0, 1)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SetClipPlane(0, 0, 1, 0, 0.5)\n"), std::string::npos) << text;
    // Gets leave no trace.
    EXPECT_EQ(text.find("Get"), std::string::npos) << text;
}

// Follows pixels written through a texture lock to the surface of the same level and into the
// record. It also covers the level chain, the lock state of a level and the reference count that
// texture and level share.
TEST_F(RecordingFixture, TextureLevelsLockAndKeepTheirBytes) {
    ID9Texture* tex = nullptr;
    // A level count of 0 asks for the full chain, each level halving the last and stopping at 1 in
    // each direction.
    ASSERT_EQ(device->CreateTexture(8, 4, 0, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr), D9_OK);
    EXPECT_EQ(tex->GetLevelCount(), 4u);  // 8x4, 4x2, 2x1, 1x1
    D9SurfaceDesc d;
    // Level 2 is 8 >> 2 = 2 wide and 4 >> 2 = 1 high. Level 4 is the first one past the chain.
    ASSERT_EQ(tex->GetLevelDesc(2, &d), D9_OK);
    EXPECT_EQ(d.width, 2u);
    EXPECT_EQ(d.height, 1u);
    EXPECT_EQ(tex->GetLevelDesc(4, &d), D9ERR_INVALIDCALL);

    D9LockedRect lr;
    // Left, top, right, bottom with the right and bottom edges excluded: columns 2 and 3 of rows 1
    // and 2. The pitch is still that of the full row, 8 pixels of 4 bytes, so 32.
    D9Rect r = {2, 1, 4, 3};
    ASSERT_EQ(tex->LockRect(0, &lr, &r, 0), D9_OK);
    EXPECT_EQ(lr.pitch, 32);
    // The writes below go on using lr from the first lock, so a refused lock must leave the
    // structure as it was.
    EXPECT_EQ(tex->LockRect(0, &lr, nullptr, 0), D9ERR_INVALIDCALL);  // already locked
    // The returned pointer stands at the corner of the rectangle, so index 0 is pixel (2, 1) of
    // the level.
    static_cast<u32*>(lr.bits)[0] = 0x11223344;
    // The pitch counts bytes, so the step to the next row is taken on a u8 pointer before indexing
    // in pixels. One row down and one pixel right of the corner is pixel (3, 2).
    static_cast<u32*>(static_cast<void*>(static_cast<u8*>(lr.bits) + lr.pitch))[1] = 0x55667788;
    ASSERT_EQ(tex->UnlockRect(0), D9_OK);
    EXPECT_EQ(tex->UnlockRect(0), D9ERR_INVALIDCALL);

    ID9Surface* level0 = nullptr;
    ASSERT_EQ(tex->GetSurfaceLevel(0, &level0), D9_OK);
    ASSERT_EQ(level0->LockRect(&lr, nullptr, D9LOCK_READONLY), D9_OK);
    // Here the lock covers the whole level, so the two pixels sit at 1 * 8 + 2 = 10 and 2 * 8 + 3
    // = 19. Pixel 0 was not written and must read as zero, so new texture memory is cleared.
    const u32* px = static_cast<const u32*>(lr.bits);
    EXPECT_EQ(px[1 * 8 + 2], 0x11223344u);
    EXPECT_EQ(px[2 * 8 + 3], 0x55667788u);
    EXPECT_EQ(px[0], 0u);
    level0->UnlockRect();
    // The level shares the texture's count: releasing the texture first keeps both.
    EXPECT_EQ(tex->Release(), 1u);
    D9SurfaceDesc ld;
    EXPECT_EQ(level0->GetDesc(&ld), D9_OK);
    EXPECT_EQ(level0->Release(), 0u);

    // The record carries the written rows with the unlock.
    bool found = false;
    // The unlock carries whole rows: the rectangle touched rows 1 and 2, so the data is 2 * 32 =
    // 64 bytes and not the 16 bytes inside the rectangle.
    for (const D9Call& call : rec->Calls())
        if (call.id == D9CALL_UnlockRect && call.data.size() == 2 * 32) found = true;
    EXPECT_TRUE(found) << rec->CallsText();
}

// Covers which textures can be locked, in which units, and which creations are refused. The
// refused creations share t, which must still be null after them.
TEST_F(RecordingFixture, BlockFormatsLockInBlocksAndDefaultPoolTexturesRefuseLocks) {
    ID9Texture* dxt = nullptr;
    ASSERT_EQ(device->CreateTexture(16, 8, 1, 0, D9FMT_DXT1, D9POOL_MANAGED, &dxt, nullptr), D9_OK);
    D9LockedRect lr;
    ASSERT_EQ(dxt->LockRect(0, &lr, nullptr, 0), D9_OK);
    EXPECT_EQ(lr.pitch, 4 * 8);  // four 8-byte blocks per block row
    dxt->UnlockRect(0);
    // The left edge of 2 is not on a 4-pixel block boundary, so the rectangle cannot be expressed
    // in whole DXT1 blocks.
    D9Rect odd = {2, 0, 6, 4};
    EXPECT_EQ(dxt->LockRect(0, &lr, &odd, 0), D9ERR_INVALIDCALL);
    dxt->Release();
    // Partial blocks count as full ones: 5x5 pixels need 2x2 blocks, and a DXT5 block takes 16
    // bytes, so 64 in all.
    EXPECT_EQ(D9FormatLevelSize(D9FMT_DXT5, 5, 5), 4u * 16u);

    ID9Texture* def = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_DEFAULT, &def, nullptr), D9_OK);
    EXPECT_EQ(def->LockRect(0, &lr, nullptr, 0), D9ERR_INVALIDCALL);
    def->Release();
    // The same pool as the texture above, but D9USAGE_DYNAMIC makes it lockable. It is the usage
    // and not the pool alone that decides.
    ID9Texture* dyn = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 1, D9USAGE_DYNAMIC, D9FMT_A8R8G8B8, D9POOL_DEFAULT, &dyn, nullptr), D9_OK);
    EXPECT_EQ(dyn->LockRect(0, &lr, nullptr, D9LOCK_DISCARD), D9_OK);
    dyn->UnlockRect(0);
    dyn->Release();
    // Render targets and depth textures only in the default pool; unknown formats refused.
    ID9Texture* t = nullptr;
    EXPECT_EQ(device->CreateTexture(4, 4, 1, D9USAGE_RENDERTARGET, D9FMT_A8R8G8B8, D9POOL_MANAGED, &t, nullptr),
              D9ERR_INVALIDCALL);
    EXPECT_EQ(device->CreateTexture(4, 4, 1, 0, 0x12345678, D9POOL_MANAGED, &t, nullptr), D9ERR_INVALIDCALL);
    // A zero width is refused even though format and pool are valid.
    EXPECT_EQ(device->CreateTexture(0, 4, 1, 0, D9FMT_A8, D9POOL_MANAGED, &t, nullptr), D9ERR_INVALIDCALL);
    EXPECT_EQ(t, nullptr);
    ASSERT_EQ(device->CreateTexture(4, 4, 1, D9USAGE_DEPTHSTENCIL, D9FMT_INTZ, D9POOL_DEFAULT, &t, nullptr), D9_OK);
    t->Release();
}

// Marks all six faces first and reads them in a second loop. If the faces shared memory, the last
// mark, 0xF5, would be read from each of them and the comparison would fail from face 0 on.
TEST_F(RecordingFixture, CubeFacesAreSeparateSurfaces) {
    ID9CubeTexture* cube = nullptr;
    ASSERT_EQ(device->CreateCubeTexture(4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &cube, nullptr), D9_OK);
    EXPECT_EQ(cube->GetType(), u32(D9RTYPE_CUBETEXTURE));
    D9LockedRect lr;
    for (u32 f = 0; f < 6; ++f) {
        ASSERT_EQ(cube->LockRect(f, 0, &lr, nullptr, 0), D9_OK);
        static_cast<u32*>(lr.bits)[0] = 0xF0 + f;
        cube->UnlockRect(f, 0);
    }
    // Faces run from 0 to 5, so 6 is the first index that is no face.
    EXPECT_EQ(cube->LockRect(6, 0, &lr, nullptr, 0), D9ERR_INVALIDCALL);
    for (u32 f = 0; f < 6; ++f) {
        ID9Surface* s = nullptr;
        ASSERT_EQ(cube->GetCubeMapSurface(f, 0, &s), D9_OK);
        s->LockRect(&lr, nullptr, D9LOCK_READONLY);
        EXPECT_EQ(static_cast<u32*>(lr.bits)[0], 0xF0 + f);
        s->UnlockRect();
        s->Release();
    }
    // A null rectangle stands for the whole face and is accepted.
    EXPECT_EQ(cube->AddDirtyRect(D9CUBEMAP_FACE_NEGATIVE_Z, nullptr), D9_OK);
    cube->Release();
}

// Checks the range rules of Lock, what a write leaves in the buffer and in the record, and that a
// bound index buffer outlives the reference of the test.
TEST_F(RecordingFixture, BufferLocksCheckTheirRangeAndRecordTheWrittenBytes) {
    ID9VertexBuffer* vb = nullptr;
    ASSERT_EQ(device->CreateVertexBuffer(64, D9USAGE_WRITEONLY | D9USAGE_DYNAMIC, 0, D9POOL_DEFAULT, &vb, nullptr),
              D9_OK);
    void* p = nullptr;
    // 60 + 8 = 68 runs past the 64 bytes. The next lock starts at 65, behind the buffer, and is
    // refused although its size is 0, which otherwise means the whole buffer.
    EXPECT_EQ(vb->Lock(60, 8, &p, 0), D9ERR_INVALIDCALL);
    EXPECT_EQ(vb->Lock(65, 0, &p, 0), D9ERR_INVALIDCALL);
    ASSERT_EQ(vb->Lock(16, 8, &p, D9LOCK_NOOVERWRITE), D9_OK);
    std::memset(p, 0xAB, 8);
    ASSERT_EQ(vb->Unlock(), D9_OK);
    EXPECT_EQ(vb->Unlock(), D9ERR_INVALIDCALL);
    ASSERT_EQ(vb->Lock(0, 0, &p, D9LOCK_READONLY), D9_OK);  // whole buffer
    // The lock covered bytes 16 to 23. Byte 16 is the first written one and byte 24 the first
    // behind it, which still holds the zero the buffer was created with.
    EXPECT_EQ(static_cast<u8*>(p)[16], 0xAB);
    EXPECT_EQ(static_cast<u8*>(p)[24], 0);
    vb->Unlock();
    // The loop keeps the last unlock that carries data. Were the bytes of the read-only lock
    // recorded too, that later call would be found and its size would not be 8. The pointer leads
    // into the record itself, so it is read before later calls can add to it.
    const D9Call* unlock = nullptr;
    for (const D9Call& call : rec->Calls())
        if (call.id == D9CALL_Unlock && !call.data.empty()) unlock = &call;
    ASSERT_NE(unlock, nullptr);
    EXPECT_EQ(unlock->data.size(), 8u);
    // The unlock repeats the offset of its lock as its second argument, so the 8 bytes can be put
    // back in place from the record.
    EXPECT_EQ(unlock->args[1], 16u);
    D9BufferDesc d;
    vb->GetDesc(&d);
    EXPECT_EQ(d.size, 64u);
    EXPECT_EQ(d.type, u32(D9RTYPE_VERTEXBUFFER));

    ID9IndexBuffer* ib = nullptr;
    // A colour format is not an index format, so ib stays unused until the next call.
    EXPECT_EQ(device->CreateIndexBuffer(12, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &ib, nullptr), D9ERR_INVALIDCALL);
    ASSERT_EQ(device->CreateIndexBuffer(12, 0, D9FMT_INDEX16, D9POOL_MANAGED, &ib, nullptr), D9_OK);
    ASSERT_EQ(device->SetIndices(ib), D9_OK);
    ib->Release();  // the binding keeps it
    // GetIndices hands out a reference of its own, which is why bound is released separately.
    ID9IndexBuffer* bound = nullptr;
    ASSERT_EQ(device->GetIndices(&bound), D9_OK);
    ASSERT_EQ(bound->GetDesc(&d), D9_OK);
    EXPECT_EQ(d.format, u32(D9FMT_INDEX16));
    bound->Release();
    vb->Release();
}

// D3D9 draws from user memory leave stream 0 unbound. The test also checks how much of that memory
// the record keeps, which follows from the primitive type, count and stride and not from the size
// of the array.
TEST_F(RecordingFixture, UserPointerDrawsUnbindStreamZeroAndKeepTheirVertices) {
    ID9VertexBuffer* vb = nullptr;
    ASSERT_EQ(device->CreateVertexBuffer(64, 0, 0, D9POOL_MANAGED, &vb, nullptr), D9_OK);
    device->SetStreamSource(0, vb, 0, 16);
    device->SetFVF(D9FVF_XYZRHW);
    float quad[4 * 4] = {};
    EXPECT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, 16), D9_OK);
    // Starts as a non-null pointer, so the null checked below must have been written by
    // GetStreamSource.
    ID9VertexBuffer* got = vb;
    u32 off, stride;
    device->GetStreamSource(0, &got, &off, &stride);
    EXPECT_EQ(got, nullptr);
    // A strip of 2 triangles uses 4 vertices of 16 bytes, so 64. The draw is still the last entry
    // of the record because Gets are not recorded.
    EXPECT_EQ(rec->Calls().back().data.size(), 64u);
    EXPECT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLELIST, 1, nullptr, 16), D9ERR_INVALIDCALL);
    EXPECT_EQ(device->DrawPrimitive(99, 0, 1), D9ERR_INVALIDCALL);
    u32 idx[3] = {0, 1, 2};
    EXPECT_EQ(device->DrawIndexedPrimitiveUP(D9PT_TRIANGLELIST, 0, 3, 1, idx, D9FMT_INDEX32, quad, 16), D9_OK);
    // 3 indices of 4 bytes and 3 vertices of 16 bytes. The array holds a fourth vertex, but the
    // call names 3, so that one is not kept.
    EXPECT_EQ(rec->Calls().back().data.size(), 12u + 48u);
    vb->Release();
}

// Stream 0 carries the indexed data and the instance count, the other stream steps once per
// instance. Sets that break this are refused and must not disturb what was accepted before.
TEST_F(RecordingFixture, StreamFrequenciesFollowTheInstancingRules) {
    EXPECT_EQ(device->SetStreamSourceFreq(0, D9STREAMSOURCE_INDEXEDDATA | 5), D9_OK);
    EXPECT_EQ(device->SetStreamSourceFreq(1, D9STREAMSOURCE_INSTANCEDATA | 1), D9_OK);
    // Stream 0 may not be the instance stream. The two calls after it fail because they combine
    // both flags, and because the instance divisor is 0.
    EXPECT_EQ(device->SetStreamSourceFreq(0, D9STREAMSOURCE_INSTANCEDATA | 1), D9ERR_INVALIDCALL);
    EXPECT_EQ(device->SetStreamSourceFreq(1, D9STREAMSOURCE_INDEXEDDATA | D9STREAMSOURCE_INSTANCEDATA | 1),
              D9ERR_INVALIDCALL);
    EXPECT_EQ(device->SetStreamSourceFreq(1, D9STREAMSOURCE_INSTANCEDATA), D9ERR_INVALIDCALL);
    u32 f;
    device->GetStreamSourceFreq(0, &f);
    // Still the first value, though a later set on the same stream was refused. Stream 2 was not
    // set and answers the default frequency of 1.
    EXPECT_EQ(f, D9STREAMSOURCE_INDEXEDDATA | 5);
    device->GetStreamSourceFreq(2, &f);
    EXPECT_EQ(f, 1u);
}

// The device has to find the length of a shader by itself, as CreateVertexShader gets no size. The
// cases are a comment that contains the END value, bytecode of the wrong stage, a missing END
// token and the older token layout.
TEST_F(RecordingFixture, ShadersKeepTheirBytecodeUpToTheEndToken) {
    // vs_2_0: a comment block holding the END token's value, then mov oPos, v0; end.
    const u32 vs[] = {0xFFFE0200, 0x0002FFFE, 0x0000FFFF, 0x12345678,
                      0x0200001F, 0x80000000, 0x900F0000,  // dcl_position v0
                      0x02000001, 0xC00F0000, 0x90E40000,  // mov oPos, v0
                      0x0000FFFF};
    ID9VertexShader* shader = nullptr;
    ASSERT_EQ(device->CreateVertexShader(vs, &shader), D9_OK);
    u32 size = 0;
    // With a null buffer GetFunction reports the size in bytes: 11 tokens of 4 bytes, so 44.
    // Stopping at the 0x0000FFFF inside the comment would give 3 tokens and 12 bytes.
    ASSERT_EQ(shader->GetFunction(nullptr, &size), D9_OK);
    EXPECT_EQ(size, sizeof vs);
    u32 back[16] = {};
    ASSERT_EQ(shader->GetFunction(back, &size), D9_OK);
    EXPECT_EQ(std::memcmp(back, vs, sizeof vs), 0);
    shader->Release();

    ID9PixelShader* ps = nullptr;
    EXPECT_EQ(device->CreatePixelShader(vs, &ps), D9ERR_INVALIDCALL);  // vertex bytecode
    const u32 unterminated[] = {0xFFFF0200, 0x0001FFFE, 0x7FFF0000};  // comment runs past the end
    // A count of 0 means that no END token was found within the 3 tokens the caller allows.
    EXPECT_EQ(D9ShaderTokenCount(unterminated, 0xFFFF, 3), 0u);
    // ps_1_1 has no instruction lengths: parameter tokens are stepped over.
    const u32 ps11[] = {0xFFFF0101, 0x00000001, 0x800F0000, 0xB0E40000, 0x0000FFFF};
    ASSERT_EQ(device->CreatePixelShader(ps11, &ps), D9_OK);
    ps->GetFunction(nullptr, &size);
    // 5 tokens of 4 bytes, END included, so 20.
    EXPECT_EQ(size, sizeof ps11);
    ps->Release();
}

// The device must keep its own copy of the elements and report it unchanged, terminator included.
TEST_F(RecordingFixture, DeclarationsCopyTheirElements) {
    const D9VertexElement elems[] = {
        {0, 0, D9DECLTYPE_FLOAT3, 0, D9DECLUSAGE_POSITION, 0},
        {0, 12, D9DECLTYPE_D3DCOLOR, 0, D9DECLUSAGE_COLOR, 0},
        {1, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_TEXCOORD, 4},
        D9DECL_END,
    };
    ID9VertexDeclaration* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
    u32 n = 0;
    decl->GetDeclaration(nullptr, &n);
    // The count includes the D9DECL_END entry: 3 elements and 1 terminator. Buffers for
    // GetDeclaration need room for it.
    EXPECT_EQ(n, 4u);
    D9VertexElement back[4];
    decl->GetDeclaration(back, &n);
    EXPECT_EQ(std::memcmp(back, elems, sizeof elems), 0);
    device->SetVertexDeclaration(decl);
    decl->Release();
    // 42 lies past the last D3D9 element type, so the declaration is refused at creation and not
    // later at a draw.
    const D9VertexElement bad[] = {{0, 0, 42, 0, 0, 0}, D9DECL_END};
    EXPECT_EQ(device->CreateVertexDeclaration(bad, &decl), D9ERR_INVALIDCALL);
}

// One default-pool surface is enough to block Reset, while the managed texture stays alive right
// through the successful one. Afterwards states, back buffer and viewport must match a newly
// created device of the new size.
TEST_F(RecordingFixture, ResetNeedsTheDefaultPoolEmptyAndRestoresDefaults) {
    device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
    ID9Surface* rt = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(16, 16, D9FMT_A8R8G8B8, 0, 0, false, &rt, nullptr), D9_OK);
    ID9Texture* managed = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &managed, nullptr), D9_OK);
    D9PresentParams pp = rec->Params();
    pp.backBufferWidth = 128;
    pp.backBufferHeight = 96;
    // Refused while rt exists. Once rt is released, the same parameters are accepted.
    EXPECT_EQ(device->Reset(&pp), D9ERR_INVALIDCALL);
    rt->Release();
    ASSERT_EQ(device->Reset(&pp), D9_OK);
    u32 v;
    device->GetRenderState(D9RS_CULLMODE, &v);
    EXPECT_EQ(v, u32(D9CULL_CCW));
    ID9Surface* bb = nullptr;
    ASSERT_EQ(device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb), D9_OK);
    D9SurfaceDesc d;
    bb->GetDesc(&d);
    EXPECT_EQ(d.width, 128u);
    EXPECT_EQ(d.height, 96u);
    bb->Release();
    D9Viewport vp;
    device->GetViewport(&vp);
    // The viewport is set again to cover the new back buffer, so it is 128 wide and no longer the
    // 64 of the fixture.
    EXPECT_EQ(vp.width, 128u);
    managed->Release();
}

// An injected result replaces the outcome of the next call of that kind and is then used up. The
// second half walks through device loss: lost, then ready for a reset, then working again.
TEST_F(RecordingFixture, InjectedResultsAndDeviceLoss) {
    rec->InjectResult(D9CALL_CreateTexture, D9ERR_OUTOFVIDEOMEMORY);
    ID9Texture* tex = nullptr;
    EXPECT_EQ(device->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr),
              D9ERR_OUTOFVIDEOMEMORY);
    EXPECT_EQ(tex, nullptr);
    ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &tex, nullptr), D9_OK);  // once only
    tex->Release();
    // Failed calls are recorded too, with the result behind an arrow. In the arguments, 21 is
    // D9FMT_A8R8G8B8 and 1 is D9POOL_MANAGED.
    EXPECT_NE(rec->CallsText().find("CreateTexture(4, 4, 1, 0, 21, 1) -> D3DERR_OUTOFVIDEOMEMORY"),
              std::string::npos)
        << rec->CallsText();

    rec->InjectResult(D9CALL_SetRenderTarget, D9ERR_DRIVERINTERNALERROR);
    ID9Surface* bb = nullptr;
    device->GetBackBuffer(0, 0, 0, &bb);
    EXPECT_EQ(device->SetRenderTarget(0, bb), D9ERR_DRIVERINTERNALERROR);
    bb->Release();

    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D9_OK);
    rec->InjectDeviceLost();
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D9ERR_DEVICELOST);
    // The order of answers matters: the first query after the loss says lost, the next says that
    // Reset may now be called. Swapping these two lines would break the test.
    EXPECT_EQ(device->TestCooperativeLevel(), D9ERR_DEVICELOST);
    EXPECT_EQ(device->TestCooperativeLevel(), D9ERR_DEVICENOTRESET);
    ID9Query* q = nullptr;
    D9PresentParams pp = rec->Params();
    ASSERT_EQ(device->Reset(&pp), D9_OK);
    EXPECT_EQ(device->TestCooperativeLevel(), D9_OK);

    // A lost device from Present itself (as the driver reports it).
    rec->InjectResult(D9CALL_Present, D9ERR_DEVICELOST);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D9ERR_DEVICELOST);
    EXPECT_EQ(device->TestCooperativeLevel(), D9ERR_DEVICELOST);
    // Creating and issuing a query still succeed on the lost device. The loss shows in GetData, so
    // code that polls a query has to expect D9ERR_DEVICELOST there.
    ASSERT_EQ(device->CreateQuery(D9QUERYTYPE_OCCLUSION, &q), D9_OK);
    ASSERT_EQ(q->Issue(D9ISSUE_BEGIN), D9_OK);
    ASSERT_EQ(q->Issue(D9ISSUE_END), D9_OK);
    u32 pixels = 1;
    EXPECT_EQ(q->GetData(&pixels, 4, D9GETDATA_FLUSH), D9ERR_DEVICELOST);
    q->Release();
}

// First the life of an occlusion query, BEGIN, END, then data, with the calls out of order
// refused. Then the rules for copying a render target to system memory and for locking it.
TEST_F(RecordingFixture, QueriesAndReadBackFollowTheOriginalRules) {
    ID9Query* q = nullptr;
    EXPECT_EQ(device->CreateQuery(D9QUERYTYPE_OCCLUSION, nullptr), D9_OK);  // support probe
    EXPECT_EQ(device->CreateQuery(77, &q), D9ERR_NOTAVAILABLE);
    ASSERT_EQ(device->CreateQuery(D9QUERYTYPE_OCCLUSION, &q), D9_OK);
    EXPECT_EQ(q->Issue(D9ISSUE_END), D9ERR_INVALIDCALL);  // END without BEGIN
    q->Issue(D9ISSUE_BEGIN);
    // 5 is neither refused nor written over by the first GetData result check, but it must become
    // 0 in the second: nothing is drawn between BEGIN and END.
    u32 pixels = 5;
    EXPECT_EQ(q->GetData(&pixels, 4, D9GETDATA_FLUSH), D9ERR_INVALIDCALL);  // still building
    q->Issue(D9ISSUE_END);
    EXPECT_EQ(q->GetData(&pixels, 4, D9GETDATA_FLUSH), D9_OK);
    EXPECT_EQ(pixels, 0u);
    q->Release();

    ID9Surface* rt = nullptr;
    ID9Surface* sys = nullptr;
    // Half as wide as the render target. GetRenderTargetData does not scale or crop, so source and
    // destination must have the same size.
    ID9Surface* small = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(8, 8, D9FMT_A8R8G8B8, 0, 0, false, &rt, nullptr), D9_OK);
    ASSERT_EQ(device->CreateOffscreenPlainSurface(8, 8, D9FMT_A8R8G8B8, D9POOL_SYSTEMMEM, &sys, nullptr), D9_OK);
    ASSERT_EQ(device->CreateOffscreenPlainSurface(4, 8, D9FMT_A8R8G8B8, D9POOL_SYSTEMMEM, &small, nullptr), D9_OK);
    EXPECT_EQ(device->GetRenderTargetData(rt, sys), D9_OK);
    EXPECT_EQ(device->GetRenderTargetData(rt, small), D9ERR_INVALIDCALL);
    // The roles are swapped here: the source has to be the render target and the destination the
    // system memory surface.
    EXPECT_EQ(device->GetRenderTargetData(sys, rt), D9ERR_INVALIDCALL);
    D9LockedRect lr;
    EXPECT_EQ(rt->LockRect(&lr, nullptr, D9LOCK_READONLY), D9ERR_INVALIDCALL);  // not lockable
    ID9Surface* msLockable = nullptr;
    // Asks for 4 samples and a lockable surface at once, a pair that is refused.
    EXPECT_EQ(device->CreateRenderTarget(8, 8, D9FMT_A8R8G8B8, D9MULTISAMPLE_4_SAMPLES, 0, true, &msLockable, nullptr),
              D9ERR_INVALIDCALL);
    EXPECT_EQ(sys->LockRect(&lr, nullptr, D9LOCK_READONLY), D9_OK);
    sys->UnlockRect();
    rt->Release();
    sys->Release();
    small->Release();
}

// Resources do not keep the device alive: its count reaches 0 while the test still holds a texture
// that is bound to sampler 3. The texture then has to work without its device.
TEST_F(RecordingFixture, ObjectsOutliveTheirDeviceSafely) {
    ID9Texture* tex = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D9FMT_L8, D9POOL_MANAGED, &tex, nullptr), D9_OK);
    device->SetTexture(3, tex);
    EXPECT_EQ(device->Release(), 0u);
    // Tells TearDown that the device is already gone.
    device = nullptr;
    // A non-null marker that is not dereferenced. It shows that the failing GetDevice writes null
    // and does not leave the old pointer in place.
    ID9Device* owner = reinterpret_cast<ID9Device*>(1);
    EXPECT_EQ(tex->GetDevice(&owner), D9ERR_INVALIDCALL);
    EXPECT_EQ(owner, nullptr);
    D9LockedRect lr;
    EXPECT_EQ(tex->LockRect(0, &lr, nullptr, 0), D9_OK);
    tex->UnlockRect(0);
    // The test holds the last reference, so the binding on sampler 3 must have ended along with
    // the device.
    EXPECT_EQ(tex->Release(), 0u);
}

// Records a varied run of calls, replays it on a second device and compares the two records as
// text. Objects, partial locks, surface copies and user-memory draws are included because the
// replay has to rebuild their arguments from the record.
TEST_F(RecordingFixture, ReplayOntoAnotherRecordingDeviceRepeatsTheRecord) {
    ID9Texture* tex = nullptr;
    device->CreateTexture(8, 8, 2, 0, D9FMT_DXT1, D9POOL_MANAGED, &tex, nullptr);
    D9LockedRect lr;
    // One 4x4 block, the lower right of the 8x8 level. A DXT1 block has 8 bytes, which is what the
    // memset fills.
    D9Rect r = {4, 4, 8, 8};
    tex->LockRect(0, &lr, &r, 0);
    std::memset(lr.bits, 0x5A, 8);
    tex->UnlockRect(0);
    ID9Surface* level = nullptr;
    tex->GetSurfaceLevel(1, &level);
    ID9Surface* rt = nullptr;
    device->CreateRenderTarget(8, 8, D9FMT_A8R8G8B8, 0, 0, false, &rt, nullptr);
    device->SetRenderTarget(0, rt);
    D9Rect rects[2] = {{0, 0, 2, 2}, {4, 4, 8, 8}};
    device->Clear(2, rects, D9CLEAR_TARGET, 0xFF00FF00, 1.0f, 0);
    ID9Surface* bb = nullptr;
    device->GetBackBuffer(0, 0, 0, &bb);
    D9Rect src = {0, 0, 4, 4};
    device->StretchRect(rt, &src, bb, nullptr, D9TEXF_LINEAR);
    device->SetTexture(1, tex);
    float c[4] = {1, 2, 3, 4};
    device->SetPixelShaderConstantF(3, c, 1);
    u16 idx[3] = {0, 1, 2};
    float v[3][4] = {};
    device->SetFVF(D9FVF_XYZRHW);
    device->DrawIndexedPrimitiveUP(D9PT_TRIANGLELIST, 0, 3, 1, idx, D9FMT_INDEX16, v, 16);
    // The failed call has to be the last SetRenderState of the test, since the expected text is
    // cut at that point further down.
    rec->InjectResult(D9CALL_SetRenderState, D9ERR_INVALIDCALL);
    device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);  // failed: not replayed
    level->Release();
    bb->Release();
    rt->Release();
    tex->Release();

    ID9Object* o = RecordingCreateObject(D9_SDK_VERSION);
    // The second device takes the parameters of the first, so calls on the back buffer meet one of
    // the same size and format.
    D9PresentParams pp = rec->Params();
    ID9Device* other = nullptr;
    ASSERT_EQ(o->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &other), D9_OK);
    std::string error;
    ASSERT_EQ(D9Replay(rec->Calls(), other, &error), D9_OK) << error;
    std::string want = rec->CallsText();
    // Removes everything from the last SetRenderState to the end of the text. The replay skips
    // that failed call, so the other record must equal what comes before it. A call added after it
    // would drop out of the comparison.
    want.erase(want.rfind("SetRenderState"));
    EXPECT_EQ(static_cast<RecordingDevice*>(other)->CallsText(), want);
    u32 cull;
    other->GetRenderState(D9RS_CULLMODE, &cull);
    // The second look at the skipped call: the state still has its default, so the replay did not
    // apply it.
    EXPECT_EQ(cull, u32(D9CULL_CCW));
    EXPECT_EQ(other->Release(), 0u);
    o->Release();
}

TEST_F(RecordingFixture, IntegerBooleanConstantsAndVertexSamplers) {
    // Set, get, range checks and replay of the flow-control constants of both stages.
    const i32 ints[2][4] = {{3, 0, 1, 0}, {4, 2, 1, 0}};
    // The 7 is there on purpose: the memcmp below expects it back as 7, so booleans are stored as
    // given and not reduced to 1.
    const i32 bools[3] = {1, 0, 7};
    // Registers 14 and 15, the last two of 16. The same count from 15 would need register 16 and
    // is refused below.
    EXPECT_EQ(device->SetVertexShaderConstantI(14, &ints[0][0], 2), D9_OK);
    EXPECT_EQ(device->SetPixelShaderConstantI(0, &ints[1][0], 1), D9_OK);
    EXPECT_EQ(device->SetVertexShaderConstantB(13, bools, 3), D9_OK);
    EXPECT_EQ(device->SetPixelShaderConstantB(5, bools, 1), D9_OK);
    EXPECT_EQ(device->SetVertexShaderConstantI(15, &ints[0][0], 2), D9ERR_INVALIDCALL);  // past register 15
    EXPECT_EQ(device->SetPixelShaderConstantB(16, bools, 1), D9ERR_INVALIDCALL);
    EXPECT_EQ(device->SetVertexShaderConstantB(0, nullptr, 1), D9ERR_INVALIDCALL);
    i32 got[8] = {};
    EXPECT_EQ(device->GetVertexShaderConstantI(14, got, 2), D9_OK);
    EXPECT_EQ(std::memcmp(got, ints, sizeof ints), 0);
    EXPECT_EQ(device->GetPixelShaderConstantI(0, got, 1), D9_OK);
    EXPECT_EQ(std::memcmp(got, ints[1], 16), 0);
    EXPECT_EQ(device->GetVertexShaderConstantB(13, got, 3), D9_OK);
    EXPECT_EQ(std::memcmp(got, bools, sizeof bools), 0);
    // Reads one register before the one that was set: register 4 was not written and gives 0,
    // register 5 gives the 1.
    EXPECT_EQ(device->GetPixelShaderConstantB(4, got, 2), D9_OK);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 1);
    EXPECT_EQ(device->GetVertexShaderConstantI(16, got, 1), D9ERR_INVALIDCALL);
    // Vertex texture samplers: 257..260 hold their states; 256 and 261 are no samplers.
    EXPECT_EQ(device->SetSamplerState(D9_VERTEXTEXTURESAMPLER0 + 3, D9SAMP_ADDRESSU, D9TADDRESS_CLAMP), D9_OK);
    u32 value = 0;
    EXPECT_EQ(device->GetSamplerState(D9_VERTEXTEXTURESAMPLER0 + 3, D9SAMP_ADDRESSU, &value), D9_OK);
    EXPECT_EQ(value, u32(D9TADDRESS_CLAMP));
    // Reads the first vertex sampler, which was not set. It shows the default and that the write
    // to the fourth did not spill over.
    EXPECT_EQ(device->GetSamplerState(D9_VERTEXTEXTURESAMPLER0, D9SAMP_MAGFILTER, &value), D9_OK);
    EXPECT_EQ(value, u32(D9TEXF_POINT));  // the D3D9 default
    EXPECT_EQ(device->GetSamplerState(D9_DMAPSAMPLER, D9SAMP_ADDRESSU, &value), D9ERR_INVALIDCALL);
    EXPECT_EQ(device->SetSamplerState(D9_VERTEXTEXTURESAMPLER0 + 4, D9SAMP_ADDRESSU, 1), D9ERR_INVALIDCALL);

    ID9Object* o = RecordingCreateObject(D9_SDK_VERSION);
    D9PresentParams pp = rec->Params();
    ID9Device* other = nullptr;
    ASSERT_EQ(o->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &other), D9_OK);
    std::string error;
    ASSERT_EQ(D9Replay(rec->Calls(), other, &error), D9_OK) << error;
    // got last held the two pixel shader booleans, so it cannot pass here with leftover values;
    // the data must come from the second device.
    EXPECT_EQ(other->GetVertexShaderConstantB(13, got, 3), D9_OK);
    EXPECT_EQ(std::memcmp(got, bools, sizeof bools), 0);
    EXPECT_EQ(other->GetVertexShaderConstantI(14, got, 2), D9_OK);
    EXPECT_EQ(std::memcmp(got, ints, sizeof ints), 0);
    EXPECT_EQ(other->GetSamplerState(D9_VERTEXTEXTURESAMPLER0 + 3, D9SAMP_ADDRESSU, &value), D9_OK);
    EXPECT_EQ(value, u32(D9TADDRESS_CLAMP));
    EXPECT_NE(rec->CallsText().find("SetPixelShaderConstantB(5, 1) +4 bytes"), std::string::npos) << rec->CallsText();
    EXPECT_EQ(other->Release(), 0u);
    o->Release();
}

TEST(RecordingObject, IdentityFormatsAndModes) {
    // A version number other than the expected one gives no object, so there is nothing to
    // release.
    EXPECT_EQ(RecordingCreateObject(31), nullptr);
    ID9Object* o = RecordingCreateObject(D9_SDK_VERSION);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->GetAdapterCount(), 1u);
    D9AdapterIdentifier id;
    ASSERT_EQ(o->GetAdapterIdentifier(0, 0, &id), D9_OK);
    EXPECT_EQ(id.vendorId, 0x10DEu);
    // The driver version packs four 16-bit fields into 64 bits. The shift takes the top field, the
    // mask the lowest.
    EXPECT_EQ(id.driverVersion >> 48, 6u);
    EXPECT_EQ(id.driverVersion & 0xFFFF, 9999u);
    EXPECT_EQ(o->GetAdapterIdentifier(1, 0, &id), D9ERR_INVALIDCALL);

    // One question to CheckDeviceFormat per row. The usage is part of the question: DXT1 is
    // accepted as a plain texture and refused as a render target.
    struct Row {
        u32 usage, rtype, format;
        D9Result expect;
    } rows[] = {
        {0, D9RTYPE_SURFACE, D9FMT_ATOC, D9_OK},
        {0, D9RTYPE_SURFACE, D9FMT_INST, D9_OK},
        {0, D9RTYPE_TEXTURE, D9FMT_DXT1, D9_OK},
        {0, D9RTYPE_TEXTURE, D9FMT_DXT5, D9_OK},
        {0, D9RTYPE_TEXTURE, D9FMT_ATI2, D9_OK},
        {0, D9RTYPE_TEXTURE, D9FMT_A4L4, D9_OK},
        {0, D9RTYPE_TEXTURE, D9FMT_V8U8, D9_OK},
        {0, D9RTYPE_TEXTURE, D9FMT_R3G3B2, D9ERR_NOTAVAILABLE},
        {0, D9RTYPE_TEXTURE, D9FMT_A8P8, D9ERR_NOTAVAILABLE},
        {D9USAGE_RENDERTARGET, D9RTYPE_TEXTURE, D9FMT_A16B16G16R16, D9_OK},
        {D9USAGE_RENDERTARGET, D9RTYPE_TEXTURE, D9FMT_DXT1, D9ERR_NOTAVAILABLE},
        {D9USAGE_QUERY_POSTPIXELSHADER_BLENDING, D9RTYPE_TEXTURE, D9FMT_A16B16G16R16, D9_OK},
        {D9USAGE_QUERY_POSTPIXELSHADER_BLENDING, D9RTYPE_TEXTURE, D9FMT_A2B10G10R10, D9_OK},
        {D9USAGE_DEPTHSTENCIL, D9RTYPE_TEXTURE, D9FMT_INTZ, D9_OK},
        {D9USAGE_DEPTHSTENCIL, D9RTYPE_TEXTURE, D9FMT_DF24, D9_OK},
        {D9USAGE_DEPTHSTENCIL, D9RTYPE_TEXTURE, D9FMT_DF16, D9_OK},
        {D9USAGE_DEPTHSTENCIL, D9RTYPE_TEXTURE, D9FMT_RAWZ, D9ERR_NOTAVAILABLE},
        {0, D9RTYPE_TEXTURE, D9MakeFourCC('N', 'O', 'P', 'E'), D9ERR_NOTAVAILABLE},
    };
    // Uses EXPECT, so one wrong row does not hide the others, and the message names the format and
    // usage.
    for (const Row& row : rows)
        EXPECT_EQ(o->CheckDeviceFormat(0, D9DEVTYPE_HAL, D9FMT_X8R8G8B8, row.usage, row.rtype, row.format),
                  row.expect)
            << D9FormatName(row.format) << " usage " << row.usage;
    u32 q = 0;
    EXPECT_EQ(o->CheckDeviceMultiSampleType(0, D9DEVTYPE_HAL, D9FMT_X8R8G8B8, false, D9MULTISAMPLE_4_SAMPLES, &q),
              D9_OK);
    EXPECT_EQ(o->CheckDeviceMultiSampleType(0, D9DEVTYPE_HAL, D9FMT_X8R8G8B8, false, D9MULTISAMPLE_NONMASKABLE, &q),
              D9_OK);
    EXPECT_GE(q, 1u);
    EXPECT_EQ(o->CheckDeviceMultiSampleType(0, D9DEVTYPE_HAL, D9FMT_X8R8G8B8, false, 8, &q), D9ERR_NOTAVAILABLE);
    EXPECT_EQ(o->CheckDepthStencilMatch(0, D9DEVTYPE_HAL, D9FMT_X8R8G8B8, D9FMT_A16B16G16R16, D9FMT_D24S8), D9_OK);
    // Mode indices run from 0, so modes - 1 is the last valid one and modes itself is refused. The
    // assertion before them matters, as modes - 1 would wrap around for a count of 0.
    u32 modes = o->GetAdapterModeCount(0, D9FMT_X8R8G8B8);
    ASSERT_GT(modes, 0u);
    D9DisplayMode m;
    EXPECT_EQ(o->EnumAdapterModes(0, D9FMT_X8R8G8B8, modes - 1, &m), D9_OK);
    EXPECT_EQ(o->EnumAdapterModes(0, D9FMT_X8R8G8B8, modes, &m), D9ERR_INVALIDCALL);
    D9Caps caps;
    ASSERT_EQ(o->GetDeviceCaps(0, D9DEVTYPE_HAL, &caps), D9_OK);
    // Shader model 3.0 by default, as the GL device; 2.0 when a test asks.
    EXPECT_EQ(caps.pixelShaderVersion, 0xFFFF0300u);
    EXPECT_EQ(caps.vertexShaderVersion, 0xFFFE0300u);
    // The setting applies to objects created after it. It goes back to 3 before the caps of two
    // are read, and two still answers 2.0, so an object keeps the model it was created with.
    // Restoring it right away also keeps later tests on the default.
    RecordingSetShaderModel(2);
    ID9Object* two = RecordingCreateObject(D9_SDK_VERSION);
    RecordingSetShaderModel(3);
    D9Caps caps2;
    ASSERT_EQ(two->GetDeviceCaps(0, D9DEVTYPE_HAL, &caps2), D9_OK);
    EXPECT_EQ(caps2.pixelShaderVersion, 0xFFFF0200u);
    EXPECT_EQ(caps2.vertexShaderVersion, 0xFFFE0200u);
    EXPECT_EQ(two->Release(), 0u);
    EXPECT_GE(caps.maxAnisotropy, 4u);
    EXPECT_TRUE(caps.devCaps & D9DEVCAPS_HWRASTERIZATION);

    D9PresentParams pp;
    pp.multiSampleType = D9MULTISAMPLE_4_SAMPLES;
    pp.swapEffect = D9SWAPEFFECT_COPY;  // multisampling needs DISCARD
    ID9Device* d = nullptr;
    EXPECT_EQ(o->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &d),
              D9ERR_INVALIDCALL);
    EXPECT_EQ(o->Release(), 0u);
}

}  // namespace

// An indexed draw is refused when it reads past the end of the index buffer
// bound now (its own format and size, whatever was bound before); draws and
// constant writes are recorded and take injected results with or without
// recording.
TEST_F(RecordingFixture, IndexedDrawsCheckTheBufferBoundNow) {
    ID9IndexBuffer* narrow = nullptr;  // six 16-bit indices
    ID9IndexBuffer* wide = nullptr;    // three 32-bit indices
    ASSERT_EQ(device->CreateIndexBuffer(12, 0, D9FMT_INDEX16, D9POOL_MANAGED, &narrow, nullptr), D9_OK);
    ASSERT_EQ(device->CreateIndexBuffer(12, 0, D9FMT_INDEX32, D9POOL_MANAGED, &wide, nullptr), D9_OK);
    device->SetFVF(D9FVF_XYZRHW);
    // Runs before the first SetIndices, so it shows that an indexed draw without an index buffer
    // is refused.
    EXPECT_EQ(device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, 0, 0, 3, 0, 1), D9ERR_INVALIDCALL) << "no indices";
    struct Case {
        ID9IndexBuffer* buffer;
        u32 start, primitives;
        D9Result want;
    };
    // The rows run in order on one device, and the switches between buffers are the point. A
    // triangle needs 3 indices: narrow holds 6, so start 3 fits (3 + 3 = 6) and start 4 does not
    // (7). wide holds 3, so start 3 fails there although it has just passed with narrow. A limit
    // kept from the previous buffer would fail some row.
    const Case cases[] = {
        {narrow, 3, 1, D9_OK},  {narrow, 4, 1, D9ERR_INVALIDCALL}, {narrow, 0, 2, D9_OK},
        {wide, 0, 1, D9_OK},    {wide, 3, 1, D9ERR_INVALIDCALL},    {wide, 1, 1, D9ERR_INVALIDCALL},
        {narrow, 3, 1, D9_OK},  {nullptr, 0, 1, D9ERR_INVALIDCALL}, {wide, 0, 1, D9_OK},
    };
    for (const Case& c : cases) {
        device->SetIndices(c.buffer);
        EXPECT_EQ(device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, 0, 0, 3, c.start, c.primitives), c.want)
            << (c.buffer == wide ? "32-bit" : c.buffer ? "16-bit" : "none") << " from " << c.start;
    }
    // The last row left wide bound. The draws below count on the 6 indices of narrow.
    device->SetIndices(narrow);
    // Injected results without recording, then recorded calls.
    const float c4[4] = {1, 2, 3, 4};
    // The draw itself is valid, so the error can come from nowhere but the injection. The next
    // three calls are tested in the same way.
    rec->InjectResult(D9CALL_DrawIndexedPrimitive, D9ERR_DEVICELOST);
    EXPECT_EQ(device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, 0, 0, 3, 0, 1), D9ERR_DEVICELOST);
    rec->InjectResult(D9CALL_SetVertexShaderConstantF, D9ERR_DRIVERINTERNALERROR);
    EXPECT_EQ(device->SetVertexShaderConstantF(4, c4, 1), D9ERR_DRIVERINTERNALERROR);
    rec->InjectResult(D9CALL_SetPixelShaderConstantF, D9ERR_DRIVERINTERNALERROR);
    EXPECT_EQ(device->SetPixelShaderConstantF(4, c4, 1), D9ERR_DRIVERINTERNALERROR);
    rec->InjectResult(D9CALL_DrawPrimitive, D9ERR_DEVICELOST);
    EXPECT_EQ(device->DrawPrimitive(D9PT_TRIANGLELIST, 0, 1), D9ERR_DEVICELOST);
    float back[4] = {};
    device->GetVertexShaderConstantF(4, back, 1);
    EXPECT_EQ(back[0], 0.0f) << "a refused write keeps the register";
    // Empties the record, so the text searched below holds just the calls made from here on.
    rec->ClearCalls();
    rec->SetRecording(true);
    EXPECT_EQ(device->SetVertexShaderConstantF(4, c4, 1), D9_OK);
    EXPECT_EQ(device->SetPixelShaderConstantF(5, c4, 1), D9_OK);
    EXPECT_EQ(device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, 0, 0, 3, 3, 1), D9_OK);
    // Needs 4 + 3 = 7 indices and is refused, yet it must appear in the record as well, as the
    // list below shows.
    EXPECT_EQ(device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, 0, 0, 3, 4, 1), D9ERR_INVALIDCALL);
    EXPECT_EQ(device->DrawPrimitive(D9PT_TRIANGLELIST, 0, 1), D9_OK);
    rec->SetRecording(false);
    const std::string text = rec->CallsText();
    // The first argument of the draws is 4, the number of D9PT_TRIANGLELIST. The search matches
    // the start of a call, so a result printed behind the refused draw does not matter.
    for (const char* call : {"SetVertexShaderConstantF(4, 1) +16 bytes", "SetPixelShaderConstantF(5, 1) +16 bytes",
                             "DrawIndexedPrimitive(4, 0, 0, 3, 3, 1)", "DrawIndexedPrimitive(4, 0, 0, 3, 4, 1)",
                             "DrawPrimitive(4, 0, 1)"})
        EXPECT_NE(text.find(call), std::string::npos) << call << " in\n" << text;
    // The register that kept its zero after the refused write now holds the accepted values.
    device->GetVertexShaderConstantF(4, back, 1);
    EXPECT_EQ(back[3], 4.0f);
    // Unbinds narrow first, so the device no longer refers to it when the test gives up its own
    // references.
    device->SetIndices(nullptr);
    narrow->Release();
    wide->Release();
}
