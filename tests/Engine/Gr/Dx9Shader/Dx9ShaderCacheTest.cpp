// The shader cache on the recording device: shader data by content with
// recycled ids, pixel shaders on first use, vertex-shader entries by key,
// and the fall-back to smaller shaders when the device refuses one.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Dx9ShaderTestSupport.h"
#include "Engine/Gr/Dx9/Dx9ShaderCache.h"
#include "Port/D3d9/Recording/RecordingDevice.h"

namespace {

// Held by both Capture and Logged around g_log, so a message may arrive from another thread. SetUp
// empties the list before Capture is registered.
std::mutex g_logLock;
std::vector<std::string> g_log;

// Narrows the text to ASCII with '?' for anything else, so tests can search it with plain string
// literals.
void Capture(int, const wchar* text) {
    std::string s;
    for (; *text; ++text) s += char(*text < 128 ? *text : '?');
    std::lock_guard<std::mutex> lock(g_logLock);
    g_log.push_back(s);
}

// Counts messages, not occurrences: each entry containing the part adds one. The count runs from
// SetUp, so messages from earlier steps of the same test are included.
u32 Logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(g_logLock);
    u32 n = 0;
    for (auto& l : g_log) n += l.find(part) != std::string::npos;
    return n;
}

// Gives each test its own recording device with an empty shader cache on it. Tests request shaders
// through Get or the cache functions, queue refusals on rec, and judge the cache by its counters,
// the recorded calls and the captured log. TearDown doubles as a leak check.
struct CacheFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    RecordingDevice* rec = nullptr;
    IDx9::IDxShaderCache* cache = nullptr;

    void SetUp() override {
        object = RecordingCreateObject(D9_SDK_VERSION);
        D9PresentParams pp;
        pp.backBufferWidth = 16;
        pp.backBufferHeight = 16;
        pp.backBufferFormat = D9FMT_X8R8G8B8;
        ASSERT_EQ(object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device),
                  D9_OK);
        // The downcast holds because the device was made by the object from RecordingCreateObject.
        rec = static_cast<RecordingDevice*>(device);
        cache = IDxShaderCacheCreate(device);
        g_log.clear();
        LogAddCallback(&Capture);
    }
    void TearDown() override {
        LogRemoveCallback(&Capture);
        // The cache must go before the device: shaders it still held would keep references, and
        // the release below expects the count to reach 0.
        if (cache) IDxShaderCacheDestroy(cache);
        if (device) {
            EXPECT_EQ(device->Release(), 0u);
        }
        if (object) object->Release();
    }
    // Counts the requests made to the device since the last ClearCalls; refused ones are recorded
    // too.
    u32 Creates() {
        u32 n = 0;
        for (auto& c : rec->Calls()) n += c.id == D9CALL_CreateVertexShader;
        return n;
    }
    // By default asks for a generated shader; passing an id from IDxShaderCacheAddShaderData asks
    // for one built from that data. Callers that do not care about the bindings may leave them
    // out.
    ID9VertexShader* Get(u32 genFlags, u32 fvf, std::vector<u32> texGen = {},
                         const TArray<DxConstBinding>** bindings = nullptr, u32 id = DX_VS_GENERATED) {
        const TArray<DxConstBinding>* b = nullptr;
        ID9VertexShader* vs = IDxShaderCacheGetVertexShader(cache, bindings ? bindings : &b, id, genFlags, fvf,
                                                            u32(texGen.size()), texGen.data(), 20);
        // The binding list must be set even when the shader itself is null. EXPECT is used because
        // the ASSERT macros need a function returning void.
        EXPECT_NE(bindings ? *bindings : b, nullptr);
        return vs;
    }
};

u32 Word26() { return DX_TEXGEN_FOG; }

// A shader record over vectors kept by the test.
struct Record {
    // The record from Get() points into these vectors, so this object must outlive its use and the
    // vectors must not change size in between.
    std::vector<u32> tokens, registers, constTokens;
    DxShaderRecord Get() const {
        return {u32(tokens.size()), tokens.data(), u32(registers.size()), registers.data(), u32(constTokens.size()),
                constTokens.data()};
    }
};

// A nonzero variant adds a normal to the vertex format, giving other tokens with the same
// registers and constants. That makes two records that must not be shared.
Record VertexRecord(u32 variant) {
    GenResult r = Generate({0, DX_FVF_XYZ | (variant ? u32(DX_FVF_NORMAL) : 0u), {}});
    // Constant 5 (world-view-projection) by its token, and a material constant.
    return {r.tokens, {0x40000, 0x10004}, {0x303ebb81, 0x12345678}};
}

Record PixelRecord() {
    // ps_2_0: mov oC0, c0.
    return {{0xFFFF0200u, 0x02000001u, 0x800F0800u, 0xA0E40000u, 0x0000FFFFu}, {0x10000}, {0x77777777}};
}

TEST_F(CacheFixture, GeneratedEntryIsReusedWithoutANewAttempt) {
    const TArray<DxConstBinding>* b1 = nullptr;
    const TArray<DxConstBinding>* b2 = nullptr;
    ID9VertexShader* vs = Get(0, DX_FVF_XYZ, {}, &b1);
    ASSERT_NE(vs, nullptr);
    ASSERT_EQ(b1->Count(), 1u);
    EXPECT_EQ((*b1)[0].constant, 5u);
    // The repeated request returns the same shader and the same binding list by address: the list
    // belongs to the cache entry, not to the caller.
    EXPECT_EQ(Get(0, DX_FVF_XYZ, {}, &b2), vs);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(Creates(), 1u);
    EXPECT_EQ(cache->VertexShaderAttempts(), 1u);
    // Words past the count take no part in the key.
    u32 a[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Agrees with a in the first two words and differs in the rest, so with a count of 2 both must
    // find one entry.
    u32 c[10] = {0, 1, 99, 98, 97, 96, 95, 94, 93, 92};
    const TArray<DxConstBinding>* b;
    ID9VertexShader* s1 = IDxShaderCacheGetVertexShader(cache, &b, DX_VS_GENERATED, 0, DX_FVF_XYZ | 0x200, 2, a, 20);
    ID9VertexShader* s2 = IDxShaderCacheGetVertexShader(cache, &b, DX_VS_GENERATED, 0, DX_FVF_XYZ | 0x200, 2, c, 20);
    EXPECT_EQ(s1, s2);
    // One entry from the first request of this test and one shared by the two calls above.
    EXPECT_EQ(cache->VertexShaderEntryCount(), 2u);
    // A different count is a different key.
    IDxShaderCacheGetVertexShader(cache, &b, DX_VS_GENERATED, 0, DX_FVF_XYZ | 0x200, 1, a, 20);
    EXPECT_EQ(cache->VertexShaderEntryCount(), 3u);
}

TEST_F(CacheFixture, RefusedShadersAreReducedInOrder) {
    // Two point lights, one directional light and haze: every attempt refused.
    const u32 flags = DX_VSGEN_LIGHT_OUTPUT | 1 | (2 << 3) | (1 << 6);
    // Eight refusals are queued for five expected attempts, so a sixth attempt would also be
    // refused and show in the counts.
    for (int i = 0; i < 8; ++i) rec->InjectResult(D9CALL_CreateVertexShader, D9ERR_INVALIDCALL);
    rec->ClearCalls();
    const TArray<DxConstBinding>* b = nullptr;
    EXPECT_EQ(Get(flags, DX_FVF_XYZ | DX_FVF_NORMAL, {Word26()}, &b), nullptr);
    EXPECT_EQ(cache->VertexShaderAttempts(), 5u);
    EXPECT_EQ(Logged("Failed to create vertex shader, reducing complexity."), 5u);
    // Even with no shader the caller gets a list it can walk; it is just empty.
    EXPECT_EQ(b->Count(), 0u);
    // The shaders tried: (point, directional) = (2, 1), (1, 1), (0, 1), (0, 0)
    // with haze, then (0, 0) without.
    const u32 base = DX_VSGEN_LIGHT_OUTPUT;
    // The low bytes run 0x51, 0x49, 0x41, 0x40, 0x00: point lights go one at a time, then the
    // directional light, then haze. The light output flag stays throughout.
    const u32 expected[5] = {base | 1 | (2 << 3) | (1 << 6), base | 1 | (1 << 3) | (1 << 6), base | 1 | (1 << 6),
                             base | (1 << 6), base};
    u32 attempt = 0;
    for (auto& call : rec->Calls()) {
        if (call.id != D9CALL_CreateVertexShader) continue;
        ASSERT_LT(attempt, 5u);
        // Regenerates the expected shader with the same vertex format and texture word, so a match
        // shows that only the flags were reduced.
        GenResult r = Generate({expected[attempt], DX_FVF_XYZ | DX_FVF_NORMAL, {Word26()}});
        std::vector<u32> tried(call.data.size() / 4);
        std::memcpy(tried.data(), call.data.data(), tried.size() * 4);
        EXPECT_EQ(tried, r.tokens) << "attempt " << attempt;
        ++attempt;
    }
    // Without this check the loop would also pass if too few attempts had been recorded.
    EXPECT_EQ(attempt, 5u);
    // The same key later: the null shader without a new attempt.
    EXPECT_EQ(Get(flags, DX_FVF_XYZ | DX_FVF_NORMAL, {Word26()}), nullptr);
    // A complete failure is remembered under its key, so a draw repeated each frame does not run
    // through the five attempts again.
    EXPECT_EQ(cache->VertexShaderAttempts(), 5u);
    // Bits 0-7 all clear: exactly one attempt.
    rec->InjectResult(D9CALL_CreateVertexShader, D9ERR_INVALIDCALL);
    EXPECT_EQ(Get(DX_VSGEN_LIGHT_OUTPUT, DX_FVF_XYZ | DX_FVF_NORMAL), nullptr);
    EXPECT_EQ(cache->VertexShaderAttempts(), 6u);
}

TEST_F(CacheFixture, ReducedShaderKeepsOnlyItsOwnBindings) {
    const u32 flags = DX_VSGEN_LIGHT_OUTPUT | 1 | (2 << 3);
    // Two refusals take the point lights from 2 to 1 to 0, and the third attempt is accepted.
    rec->InjectResult(D9CALL_CreateVertexShader, D9ERR_INVALIDCALL);
    rec->InjectResult(D9CALL_CreateVertexShader, D9ERR_INVALIDCALL);
    const TArray<DxConstBinding>* b = nullptr;
    ID9VertexShader* vs = Get(flags, DX_FVF_XYZ | DX_FVF_NORMAL, {}, &b);
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(cache->VertexShaderAttempts(), 3u);
    // Point lights gone: the shader of one directional light.
    std::vector<u32> c;
    for (auto& x : *b) c.push_back(x.constant);
    // These belong to the accepted shader alone. Bindings left from the refused ones would set
    // constants for lights this shader does not have.
    EXPECT_EQ(c, (std::vector<u32>{5, 6, 3, 15, 7}));
    const TArray<DxConstBinding>* again = nullptr;
    // The entry is filed under the flags asked for, not the reduced ones, so the same request
    // finds it at once.
    EXPECT_EQ(Get(flags, DX_FVF_XYZ | DX_FVF_NORMAL, {}, &again), vs);
    EXPECT_EQ(again, b);
    EXPECT_EQ(cache->VertexShaderAttempts(), 3u);
    EXPECT_EQ(Logged("reducing complexity"), 2u);
}

TEST_F(CacheFixture, ShaderDataSharedByContentWithRecycledIds) {
    Record v0 = VertexRecord(0), v1 = VertexRecord(1), p = PixelRecord();
    DxShaderRecord r0 = v0.Get(), r1 = v1.Get(), rp = p.Get();
    u32 a = IDxShaderCacheAddShaderData(cache, &r0);
    u32 b = IDxShaderCacheAddShaderData(cache, &r0);
    // Adding equal content returns the existing id and takes another reference, so each add needs
    // its own release.
    EXPECT_EQ(a, b);
    u32 c = IDxShaderCacheAddShaderData(cache, &r1);
    u32 d = IDxShaderCacheAddShaderData(cache, &rp);
    EXPECT_EQ(c, a + 1);
    EXPECT_EQ(d, a + 2);
    IDxShaderCacheReleaseShaderData(cache, a);
    EXPECT_EQ(cache->ShaderDataCount(), 3u);  // one reference left
    IDxShaderCacheReleaseShaderData(cache, a);
    EXPECT_EQ(cache->ShaderDataCount(), 2u);
    // Ids come back last released first.
    IDxShaderCacheReleaseShaderData(cache, c);
    IDxShaderCacheReleaseShaderData(cache, d);
    // Released in the order a, c, d, the ids return as d, c, a. An id is not tied to content: r0
    // had a before and now gets d.
    EXPECT_EQ(IDxShaderCacheAddShaderData(cache, &r0), d);
    EXPECT_EQ(IDxShaderCacheAddShaderData(cache, &rp), c);
    EXPECT_EQ(IDxShaderCacheAddShaderData(cache, &r1), a);
    IDxShaderCacheReleaseShaderData(cache, a);
    IDxShaderCacheReleaseShaderData(cache, c);
    IDxShaderCacheReleaseShaderData(cache, d);
    EXPECT_EQ(cache->ShaderDataCount(), 0u);
}

TEST_F(CacheFixture, VertexShaderFromDataIgnoresTheGeneratorWords) {
    Record v = VertexRecord(0);
    DxShaderRecord r = v.Get();
    u32 id = IDxShaderCacheAddShaderData(cache, &r);
    const TArray<DxConstBinding>* b1 = nullptr;
    const TArray<DxConstBinding>* b2 = nullptr;
    // Flags, vertex format and texture words all differ between the two calls; with a data id only
    // the id counts.
    ID9VertexShader* s1 = Get(0x1234, 0x52, {1, 2, 3}, &b1, id);
    ID9VertexShader* s2 = Get(0x99, 0x2, {}, &b2, id);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(b1, b2);
    // Built-in tokens become indices; bindings sorted by their first word.
    ASSERT_EQ(b1->Count(), 2u);
    // Registers pair with constants by position. The first token becomes index 5, the unknown one
    // stays as it is, and sorting uses the translated values: by raw token 0x12345678 would come
    // before 0x303ebb81.
    EXPECT_EQ((*b1)[0].constant, 5u);
    EXPECT_EQ((*b1)[0].registers, 0x40000u);
    EXPECT_EQ((*b1)[1].constant, 0x12345678u);
    EXPECT_EQ(cache->VertexShaderEntryCount(), 1u);
    // The last release destroys the entries made from the data; the recycled
    // id builds a new entry.
    IDxShaderCacheReleaseShaderData(cache, id);
    EXPECT_EQ(cache->VertexShaderEntryCount(), 0u);
    Record w = VertexRecord(1);
    DxShaderRecord rw = w.Get();
    // The same id now stands for other content. An entry surviving the release would be found
    // under it and return the old shader, so the attempt count below has to rise by one.
    EXPECT_EQ(IDxShaderCacheAddShaderData(cache, &rw), id);
    u32 before = cache->VertexShaderAttempts();
    EXPECT_NE(Get(0, 0, {}, nullptr, id), nullptr);
    EXPECT_EQ(cache->VertexShaderAttempts(), before + 1);
    // A refused data shader leaves the entry without a shader (and says so).
    IDxShaderCacheReleaseShaderData(cache, id);
    id = IDxShaderCacheAddShaderData(cache, &r);
    rec->InjectResult(D9CALL_CreateVertexShader, D9ERR_INVALIDCALL);
    EXPECT_EQ(Get(0, 0, {}, nullptr, id), nullptr);
    EXPECT_EQ(Logged("from shader data"), 1u);
    IDxShaderCacheReleaseShaderData(cache, id);
}

TEST_F(CacheFixture, PixelShaderOnFirstUse) {
    Record p = PixelRecord();
    DxShaderRecord rp = p.Get();
    rec->ClearCalls();
    u32 id = IDxShaderCacheAddShaderData(cache, &rp);
    u32 creates = 0;
    for (auto& c : rec->Calls()) creates += c.id == D9CALL_CreatePixelShader;
    // Adding data makes no pixel shader on the device; that waits for the first request.
    EXPECT_EQ(creates, 0u);
    const TArray<DxConstBinding>* b = nullptr;
    ID9PixelShader* ps = IDxShaderCacheGetPixelShader(cache, &b, id);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(IDxShaderCacheGetPixelShader(cache, &b, id), ps);
    ASSERT_EQ(b->Count(), 1u);
    EXPECT_EQ((*b)[0].constant, 0x77777777u);
    creates = 0;
    for (auto& c : rec->Calls()) creates += c.id == D9CALL_CreatePixelShader;
    EXPECT_EQ(creates, 1u);
    IDxShaderCacheReleaseShaderData(cache, id);
    // A refused pixel shader: null and a message, the next request tries again.
    id = IDxShaderCacheAddShaderData(cache, &rp);
    rec->InjectResult(D9CALL_CreatePixelShader, D9ERR_INVALIDCALL);
    EXPECT_EQ(IDxShaderCacheGetPixelShader(cache, &b, id), nullptr);
    EXPECT_EQ(Logged("Failed to create pixel shader"), 1u);
    // Only one refusal was queued, so this request succeeds. A refused pixel shader is not
    // remembered, unlike the generated vertex shaders above, whose null result is kept.
    EXPECT_NE(IDxShaderCacheGetPixelShader(cache, &b, id), nullptr);
    IDxShaderCacheReleaseShaderData(cache, id);
}

TEST_F(CacheFixture, FirstTokenDecidesTheKind) {
    Record p = PixelRecord();
    Record v = p;
    v.tokens[0] = 0xFFFE0200u;  // same content, vertex version
    DxShaderRecord rp = p.Get(), rv = v.Get();
    u32 pid = IDxShaderCacheAddShaderData(cache, &rp);
    u32 vid = IDxShaderCacheAddShaderData(cache, &rv);
    // The high word of the version token is 0xFFFF for pixel and 0xFFFE for vertex shaders. That
    // single differing word must be enough to keep the records apart.
    EXPECT_NE(pid, vid);
    const TArray<DxConstBinding>* b = nullptr;
    EXPECT_NE(IDxShaderCacheGetPixelShader(cache, &b, pid), nullptr);
    IDxShaderCacheReleaseShaderData(cache, pid);
    IDxShaderCacheReleaseShaderData(cache, vid);
}

TEST(Dx9ShaderConst, BuiltInTokens) {
    EXPECT_EQ(IDxShaderFindConstantIndex(0x303ebb81), 5u);
    EXPECT_EQ(IDxShaderFindConstantIndex(0xc7beef0b), 64u);
    EXPECT_EQ(IDxShaderFindConstantIndex(0x56f9e3f4), 0u);
    // Continuation rows are found by index only.
    EXPECT_EQ(IDxShaderFindConstantIndex(0x3674487e), 0x3674487eu);
    EXPECT_EQ(IDxShaderFindConstantToken(40), 0x3674487eu);
    // An unknown token comes back unchanged, which is how material constants pass through beside
    // the built-in ones.
    EXPECT_EQ(IDxShaderFindConstantIndex(0x12345678), 0x12345678u);
    for (u32 i = 0; i < DX_CONST_COUNT; ++i) {
        u32 token = IDxShaderFindConstantToken(i);
        ASSERT_NE(token, 0u) << i;
        bool continuation = i >= 40 && i <= 54 && i % 2 == 0;
        // The even rows from 40 to 54 are continuations: their token is returned as it is. For all
        // other rows, token and index must lead back to each other.
        EXPECT_EQ(IDxShaderFindConstantIndex(token), continuation ? token : i) << i;
    }
    // Index 64 is the last one found above; past the table the answer is 0, which is why the loop
    // insists on nonzero tokens.
    EXPECT_EQ(IDxShaderFindConstantToken(65), 0u);
}

}  // namespace
