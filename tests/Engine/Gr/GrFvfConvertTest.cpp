/*
 * Checks the conversion of vertices between formats, with group transforms, skinning and packed
 * frames, and the depths of vertices against planes. A conversion looks up a fast converter by
 * destination, source and transform flag; if none is registered, a generic one does the work and a
 * warning is logged. The fast converters are compared byte for byte with the generic one, and
 * worked values check the arithmetic. The converter table is shared by the whole suite, so a test
 * that adds an entry must remove it before it ends.
 */
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Engine/Gr/GrFvfConvert.h"
#include "GrTestUtil.h"
#include "Support/TestSupport.h"

namespace {

struct Key {
    u32 dest, source, transform;
};

// The registered fast paths, in registration order.
const Key s_fastPaths[] = {
    {0x0001, 0x0009, 0}, {0x0009, 0x0001, 0}, {0x0009, 0x000d, 1}, {0x0101, 0x0109, 0}, {0x0109, 0x0101, 0},
    {0x0109, 0x0109, 1}, {0x0101, 0x0105, 1}, {0x0109, 0x010d, 1}, {0x0301, 0x0309, 0}, {0x0309, 0x0301, 0},
    {0x0309, 0x0309, 1}, {0x0309, 0x030d, 1}, {0x0701, 0x0709, 0}, {0x0709, 0x0701, 0}, {0x0709, 0x0709, 1},
    {0x0709, 0x070d, 1}, {0x0f01, 0x0f09, 0}, {0x0f09, 0x0f01, 0}, {0x0f09, 0x0f09, 1}, {0x0f09, 0x0f0d, 1},
    {0x0009, 0x0109, 0}, {0x0009, 0x0309, 0}, {0x0009, 0x0709, 0}, {0x0009, 0x0f09, 0}, {0x0009, 0x010d, 1},
    {0x0009, 0x030d, 1}, {0x0009, 0x070d, 1}, {0x0009, 0x0f0d, 1}, {0x0709, 0x0109, 0}, {0x0709, 0x0309, 0},
    {0x0109, 0x0309, 0}, {0x0709, 0x0109, 1}, {0x0709, 0x0309, 1}, {0x0109, 0x0309, 1}, {0x0181, 0x0169, 0},
    {0x0381, 0x0369, 0}, {0x0381, 0x036d, 1}, {0x0385, 0x036d, 0}, {0x0781, 0x0769, 0}, {0x0781, 0x076d, 1},
    {0x0785, 0x076d, 0}, {0x0f81, 0x0f6d, 1}, {0x0f85, 0x0f6d, 0}, {0x0f81, 0x0f69, 0},
};
// The registry tests below use the literal 44, so a row added or removed here must change them
// too.
static_assert(sizeof(s_fastPaths) / sizeof(s_fastPaths[0]) == 44, "44 fast paths");

// Size of the transform array. RandomVertices takes its group bytes modulo this, so it makes only
// the indices 0 to 3.
constexpr u32 GROUPS = 4;

class GrFvfConvertTest : public testing::Test {
protected:
    // The table outlives a single test, so the converters are registered once for the suite.
    static void SetUpTestSuite() { GrFvfRegisterConverters(); }

    void SetUp() override {
        // The fixed seed is set again before each test, so a test's data does not depend on which
        // others ran.
        m_random = std::mt19937(1234);
        m_transforms.resize(GROUPS);
        for (GrTransformMatrix& m : m_transforms) {
            // The entries need not form a true rotation: the fast and the generic converter get
            // the same matrices, and only their results are compared.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 4; ++c)
                    m.m[r][c] = Uniform(-2, 2);
            m.flags = GR_MATRIX_ROTATION | GR_MATRIX_SCALE;
        }
    }

    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(m_random); }

    // Random vertices: floats in [-1, 1], colours and frames random words,
    // group bytes valid indices, weights random bytes.
    std::vector<byte> RandomVertices(u32 fvf, u32 count) {
        const u32 stride = GrFvfGetSize(fvf);
        std::vector<byte> out(stride * count);
        for (u32 i = 0; i < count; ++i) {
            byte* v = out.data() + i * stride;
            // Walks the format bit by bit and fills each field present at its own offset, so one
            // routine serves all the formats used here.
            for (u32 bit = 0; bit < 16; ++bit) {
                const u32 field = 1u << bit;
                if (!(fvf & field))
                    continue;
                byte* p = v + GrFvfOffsetOf(fvf, field);
                if (field == GR_FVF_GROUP) {
                    // With weights, all four bytes are indices. Without them the group is a single
                    // index in the first byte and the other three stay zero.
                    for (int k = 0; k < 4; ++k)
                        p[k] = (fvf & GR_FVF_WEIGHTS) ? byte(m_random() % GROUPS) : 0;
                    if (!(fvf & GR_FVF_WEIGHTS))
                        p[0] = byte(m_random() % GROUPS);
                } else if (field == GR_FVF_WEIGHTS || field == GR_FVF_DIFFUSE || field == GR_FVF_TANGENT_FRAME) {
                    const u32 bytes = field == GR_FVF_TANGENT_FRAME ? 12 : 4;
                    for (u32 k = 0; k < bytes; ++k)
                        p[k] = byte(m_random());
                } else {
                    const u32 floats = field >= GR_FVF_TEXCOORD0 ? 2 : 3;
                    for (u32 k = 0; k < floats; ++k) {
                        const float f = Uniform(-1, 1);
                        std::memcpy(p + 4 * k, &f, 4);
                    }
                }
            }
        }
        return out;
    }

    std::mt19937 m_random;
    std::vector<GrTransformMatrix> m_transforms;
};

TEST_F(GrFvfConvertTest, RegistryHoldsTheFastPathsInOrder) {
    GrFvfRegisterConverters();  // a repeat registers nothing
    ASSERT_EQ(GrFvfConverterTableGetCount(), 44u);
    CFvfHashKey keys[64];
    ASSERT_EQ(GrFvfConverterTableGetKeys(keys, 64), 44u);
    for (u32 i = 0; i < 44; ++i) {
        const Key& k = s_fastPaths[i];
        EXPECT_EQ(keys[i].m_destFvf, k.dest) << i;
        EXPECT_EQ(keys[i].m_sourceFvf, k.source) << i;
        EXPECT_EQ(keys[i].m_transform, k.transform) << i;
        const CFvfInterface* converter = GrFvfConverterTableLookup(CFvfHashKey{k.dest, k.source, k.transform});
        ASSERT_NE(converter, nullptr) << i;
        EXPECT_EQ(converter->m_destFvf, k.dest);
        // The hash is stored in the link when the converter is made; it has to agree with a
        // freshly computed one.
        EXPECT_EQ(converter->m_hashLink.m_hash, converter->GetHash());
    }
    const u32 slots = GrFvfConverterTableGetSlotCount();
    EXPECT_GE(slots, 8u);
    EXPECT_LE(slots, 1024u);
    // Zero only for a power of two: 64 & 63 is 0, while 48 & 47 is 32.
    EXPECT_EQ(slots & (slots - 1), 0u);
    EXPECT_EQ(GrFvfConverterTableLookup(CFvfHashKey{0x0119, 0x0109, 0}), nullptr);
    // This pair is registered without a transform only, so the flag must take part in the match.
    EXPECT_EQ(GrFvfConverterTableLookup(CFvfHashKey{0x0001, 0x0009, 1}), nullptr);
}

// A converter of the test's own: counts its calls and fills with a marker.
class CTestConverter final : public CFvfInterface {
public:
    // Constructing the base puts the converter into the shared table and destroying it takes it
    // out again, so the object's scope decides how long conversions can find it.
    CTestConverter(u32 dest, u32 source, u32 transform) : CFvfInterface(dest, source, transform) {}
    // dest arrives already moved past the start vertices, and destTerm is the end of the run: for
    // two vertices of 36 bytes it lies 72 bytes on.
    void Convert(byte* dest, const byte* destTerm, const byte*, u32 count,
                 const GrTransformMatrix*) const override {
        ++m_calls;
        const u32 stride = GrFvfGetSize(m_destFvf);
        std::memset(dest, 0x77, std::size_t(count) * stride);
        dest += std::size_t(count) * stride;
        ASSERT(dest == destTerm);
    }
    mutable int m_calls = 0;
};

TEST_F(GrFvfConvertTest, ConvertersRegisterWhileTheyLive) {
    GrTest::CLogClockScope scope;
    const float source[2][8] = {};
    u32 dest[3][9] = {};
    {
        CTestConverter converter(0x0119, 0x0109, 0);
        EXPECT_EQ(GrFvfConverterTableGetCount(), 45u);
        EXPECT_EQ(GrFvfConverterTableLookup(CFvfHashKey{0x0119, 0x0109, 0}), &converter);
        // Starting at vertex 1 leaves vertex 0 at zero and fills 1 and 2. The registered converter
        // is found, so no warning is logged.
        ConvertFvf(dest, 1, 0x0119, source, 0x0109, 2, nullptr, 0);
        EXPECT_EQ(converter.m_calls, 1);
        EXPECT_EQ(dest[0][0], 0u);
        EXPECT_EQ(dest[1][0], 0x77777777u);
        EXPECT_EQ(dest[2][8], 0x77777777u);
        EXPECT_TRUE(scope.Lines().empty());
    }
    EXPECT_EQ(GrFvfConverterTableGetCount(), 44u);
    EXPECT_EQ(GrFvfConverterTableLookup(CFvfHashKey{0x0119, 0x0109, 0}), nullptr);
    CFvfHashKey keys[44];
    GrFvfConverterTableGetKeys(keys, 44);
    EXPECT_EQ(keys[43].m_destFvf, 0x0f81u);
}

TEST_F(GrFvfConvertTest, ConverterThatDropsGroupsMustTransform) {
    // Once the group index is gone from the output, the group's matrix can no longer be applied
    // later, so such a converter may not be registered as untransformed.
    EXPECT_ENGINE_ASSERT(CTestConverter(0x0001, 0x0005, 0),
                         "transform \\|\\| \\(destFvf & GR_FVF_GROUP\\) \\|\\| !\\(sourceFvf & GR_FVF_GROUP\\)");
}

TEST_F(GrFvfConvertTest, KeyHash) {
    const CFvfHashKey key{0x0109, 0x010d, 1};
    // With these numbers: 0x21a ^ 0x10 ^ 0x1 ^ 0x109 = 0x302.
    EXPECT_EQ(key.GetHash(), (0x010du << 1) ^ (0x0109u >> 4) ^ 1u ^ 0x0109u);
}

// Every fast path writes exactly the bytes the generic converter writes, and
// nothing outside its run of vertices.
TEST_F(GrFvfConvertTest, FastPathsMatchTheGenericConverter) {
    GrTest::CLogClockScope scope;
    // 37 is odd, so a path that works on blocks of vertices also has to finish a remainder.
    const u32 count = 37, start = 3, guard = 2;
    for (const Key& k : s_fastPaths) {
        SCOPED_TRACE(testing::Message() << std::hex << "dest " << k.dest << " source " << k.source
                                        << " transform " << k.transform);
        const std::vector<byte> source = RandomVertices(k.source, count);
        const u32 stride = GrFvfGetSize(k.dest);
        // The two buffers start with different fills, so a byte that neither converter writes
        // differs and fails the comparison.
        std::vector<byte> fast((start + count + guard) * stride, 0xa5);
        std::vector<byte> generic(count * stride, 0x5a);
        ConvertFvf(fast.data(), start, k.dest, source.data(), k.source, count, m_transforms.data(), k.transform);
        GrFvfConvertGeneric(generic.data(), k.dest, source.data(), k.source, count, m_transforms.data(),
                            k.transform);
        EXPECT_EQ(0, std::memcmp(fast.data() + start * stride, generic.data(), count * stride));
        for (u32 i = 0; i < start * stride; ++i)
            ASSERT_EQ(fast[i], 0xa5) << "before the run, byte " << i;
        for (u32 i = (start + count) * stride; i < fast.size(); ++i)
            ASSERT_EQ(fast[i], 0xa5) << "after the run, byte " << i;
    }
    EXPECT_TRUE(scope.Lines().empty());  // no fallback was taken
}

TEST_F(GrFvfConvertTest, SameFormatIsAByteCopy) {
    const u32 fvf = GR_FVF_POSITION | GR_FVF_WEIGHTS | GR_FVF_GROUP | GR_FVF_NORMAL | 0x0100;
    std::vector<byte> source = RandomVertices(fvf, 5);
    source[13] = 200;  // a group byte no transform exists for: a copy never reads it
    std::vector<byte> dest(source.size());
    ConvertFvf(dest.data(), 0, fvf, source.data(), fvf, 5, nullptr, 0);
    EXPECT_EQ(dest, source);
}

TEST_F(GrFvfConvertTest, TransformedPn1UsesTransformZero) {
    GrTransformMatrix m[1];
    // 90 degrees about z, translation (10, 20, 30).
    const float rows[12] = {0, -1, 0, 10, 1, 0, 0, 20, 0, 0, 1, 30};
    std::memcpy(m[0].m, rows, sizeof(rows));
    m[0].flags = GR_MATRIX_ROTATION;
    const float source[8] = {1, 2, 3, 0, 0, 1, 0.25f, 0.75f};  // p, n, uv
    float dest[8];
    // There is no group field, so matrix 0 serves the vertex. Position: x = -2 + 10 = 8, y = 1 +
    // 20 = 21, z = 3 + 30 = 33.
    ConvertFvf(dest, 0, 0x0109, source, 0x0109, 1, m, 1);
    const float expected[8] = {8, 21, 33, 0, 0, 1, 0.25f, 0.75f};
    EXPECT_EQ(0, std::memcmp(dest, expected, sizeof(expected)));
    const float source2[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    ConvertFvf(dest, 0, 0x0109, source2, 0x0109, 1, m, 1);
    EXPECT_EQ(dest[0], 10.0f);
    EXPECT_EQ(dest[3], 0.0f);  // the normal turns without translation
    EXPECT_EQ(dest[4], 1.0f);
}

TEST_F(GrFvfConvertTest, GroupDroppedMeansTransform) {
    // pin1 to pn1 with transform 0: the group matrix is applied.
    GrTransformMatrix m[3];
    for (int g = 0; g < 3; ++g) {
        GrMatrixIdentity(&m[g]);
        // Group g shifts x by 100 g, so the result tells which matrix was used: group 2 gives 1 +
        // 200 = 201.
        m[g].m[0][3] = float(100 * g);
    }
    struct {
        float p[3];
        u32 group;
        float n[3];
        float uv[2];
    } source = {{1, 2, 3}, 2, {0, 1, 0}, {0.5f, 0.5f}};
    float dest[8];
    DdiFvfConvert(dest, 0x0109, &source, 0x010d, 1, m);
    EXPECT_EQ(dest[0], 201.0f);
    EXPECT_EQ(dest[1], 2.0f);
    EXPECT_EQ(dest[4], 1.0f);
    EXPECT_EQ(dest[7], 0.5f);
}

TEST_F(GrFvfConvertTest, MissingComponentsAreZero) {
    const float source[2][3] = {{1, 2, 3}, {4, 5, 6}};
    float dest[2][6];
    // Not zero beforehand, so the zero normals must have been written.
    std::memset(dest, 0xff, sizeof(dest));
    ConvertFvf(dest, 0, 0x0009, source, 0x0001, 2, nullptr, 0);  // p to pn
    const float expected[2][6] = {{1, 2, 3, 0, 0, 0}, {4, 5, 6, 0, 0, 0}};
    EXPECT_EQ(0, std::memcmp(dest, expected, sizeof(expected)));
}

TEST_F(GrFvfConvertTest, TangentFramesArePackedOrZero) {
    GrTest::CLogClockScope scope;
    // pntb1: p, n, t, b, uv.
    const float source[14] = {1, 2, 3, 1, 0, 0, 0, 1, 0, 0, 0, -1, 0.5f, 0.25f};
    u32 dest[8];
    ASSERT_EQ(GrFvfGetSize(0x0181), sizeof(dest));
    ConvertFvf(dest, 0, 0x0181, source, 0x0169, 1, nullptr, 0);  // pf1 from pntb1 (fast)
    EXPECT_EQ(0, std::memcmp(dest, source, 12));
    // Each vector fills one word, x in bits 16 to 23, then y, then z in the lowest byte, with -1
    // as 0x00, 0 as 0x80 and 1 as 0xff. The normal (1, 0, 0) becomes ff 80 80; t and b follow in
    // the next two words.
    EXPECT_EQ(dest[3], 0x00ff8080u);
    EXPECT_EQ(dest[4], 0x0080ff80u);
    EXPECT_EQ(dest[5], 0x00808000u);
    EXPECT_EQ(0, std::memcmp(dest + 6, source + 12, 8));
    EXPECT_TRUE(scope.Lines().empty());

    const float pn1[8] = {1, 2, 3, 1, 0, 0, 0.5f, 0.25f};
    u32 frame[8];
    std::memset(frame, 0xff, sizeof(frame));
    ConvertFvf(frame, 0, 0x0181, pn1, 0x0109, 1, nullptr, 0);  // pf1 from pn1: no fast path
    EXPECT_EQ(frame[3], 0u);
    EXPECT_EQ(frame[4], 0u);
    EXPECT_EQ(frame[5], 0u);
    ASSERT_EQ(scope.Lines().size(), 1u);
    EXPECT_EQ(scope.Lines()[0], u"ConvertFvf(): No fast path for conversion from 'pn1' to 'pf1' transform false");
}

TEST_F(GrFvfConvertTest, SingleFullWeightEqualsRigidTransform) {
    // Weight bytes (255, 0, 0, 0) with group bytes (3, g1, g2, g3): matrix 3.
    // The zero-weight groups name no transform at all: they are never read.
    std::vector<GrTransformMatrix> transforms(m_transforms.begin(), m_transforms.end());
    const u32 skinned = GR_FVF_POSITION | GR_FVF_WEIGHTS | GR_FVF_GROUP | GR_FVF_NORMAL | 0x0100;  // pwin1
    const u32 rigid = GR_FVF_POSITION | GR_FVF_GROUP | GR_FVF_NORMAL | 0x0100;                     // pin1
    std::vector<byte> a = RandomVertices(skinned, 8);
    std::vector<byte> b = RandomVertices(rigid, 8);
    for (u32 i = 0; i < 8; ++i) {
        byte* va = a.data() + i * GrFvfGetSize(skinned);
        byte* vb = b.data() + i * GrFvfGetSize(rigid);
        const byte weights[4] = {255, 0, 0, 0}, groups[4] = {3, 250, 17, 99};
        std::memcpy(va + 12, weights, 4);
        std::memcpy(va + 16, groups, 4);
        std::memcpy(vb, va, 12);
        const u32 group = 3;
        std::memcpy(vb + 12, &group, 4);
        std::memcpy(vb + 16, va + 20, 20);
    }
    std::vector<byte> outA(8 * 32), outB(8 * 32);
    ConvertFvf(outA.data(), 0, 0x0109, a.data(), skinned, 8, transforms.data(), 0);
    ConvertFvf(outB.data(), 0, 0x0109, b.data(), rigid, 8, transforms.data(), 0);
    // Equality to the last bit means that a weight byte of 255 has to act as exactly 1.
    EXPECT_EQ(outA, outB);
}

TEST_F(GrFvfConvertTest, BlendedSkinning) {
    GrTransformMatrix m[2];
    GrMatrixIdentity(&m[0]);
    GrMatrixIdentity(&m[1]);
    m[1].m[0][3] = 255.0f;
    // A NaN in a transform only a zero weight points at must not leak in.
    std::vector<GrTransformMatrix> transforms = {m[0], m[1], m[1]};
    // Zero times NaN is NaN, so multiplying by the weight is not enough: zero weights must be
    // skipped.
    transforms[2].m[0][0] = std::nanf("");
    struct {
        float p[3];
        byte weights[4];
        byte groups[4];
    } source = {{1, 2, 3}, {51, 204, 0, 0}, {0, 1, 2, 2}};
    float dest[3];
    // Weights are bytes over 255: 51 is 0.2 and 204 is 0.8, so x = 0.2 + 204.8 = 205. Both
    // matrices leave y and z alone.
    ConvertFvf(dest, 0, GR_FVF_POSITION, &source, GR_FVF_POSITION | GR_FVF_WEIGHTS | GR_FVF_GROUP, 1,
               transforms.data(), 0);
    // 0.2 x (1, 2, 3) + 0.8 x (256, 2, 3)
    EXPECT_NEAR(dest[0], 205.0f, 1e-3f);
    EXPECT_NEAR(dest[1], 2.0f, 1e-5f);
    EXPECT_NEAR(dest[2], 3.0f, 1e-5f);
}

TEST_F(GrFvfConvertTest, UnregisteredPairWarnsOncePerWindowAndConverts) {
    GrTest::CLogClockScope scope;
    const float source[8] = {1, 2, 3, 0, 1, 0, 0.5f, 0.25f};  // pn1
    u32 dest[9];
    // The three conversions run 1000 apart and share one warning. The refill makes the last one
    // prove its own writes.
    for (int i = 0; i < 3; ++i) {
        std::memset(dest, 0xff, sizeof(dest));
        ConvertFvf(dest, 0, 0x0119, source, 0x0109, 1, nullptr, 0);  // pnc1
        scope.Advance(1000);
    }
    ASSERT_EQ(scope.Lines().size(), 1u);
    EXPECT_EQ(scope.Lines()[0], u"ConvertFvf(): No fast path for conversion from 'pn1' to 'pnc1' transform false");
    EXPECT_EQ(0, std::memcmp(dest, source, 24));
    EXPECT_EQ(dest[6], 0u);  // colour
    EXPECT_EQ(0, std::memcmp(dest + 7, source + 6, 8));
    scope.Advance(10000);
    // The clock now stands 13000 after the first warning, past the window, so the same pair is
    // reported again.
    ConvertFvf(dest, 0, 0x0119, source, 0x0109, 1, nullptr, 0);
    EXPECT_EQ(scope.Lines().size(), 2u);
}

TEST_F(GrFvfConvertTest, EmptyConversionStillWarns) {
    GrTest::CLogClockScope scope;
    u32 dest[4] = {7, 7, 7, 7};
    const float source[3] = {1, 2, 3};
    // With a count of 0 the missing fast path is still reported, but nothing is written.
    ConvertFvf(dest, 0, 0x0011, source, 0x0001, 0, nullptr, 0);
    EXPECT_EQ(scope.Lines().size(), 1u);
    EXPECT_EQ(dest[0], 7u);
}

TEST_F(GrFvfConvertTest, TransformPreconditions) {
    const float source[4] = {1, 2, 3, 0};
    float dest[8];
    // Applying the matrix while keeping the group index would let it be applied a second time
    // later, so this mix is refused.
    EXPECT_ENGINE_ASSERT(ConvertFvf(dest, 0, 0x0005, source, 0x0005, 1, m_transforms.data(), 1),
                         "!transform \\|\\| !\\(destFvf & GR_FVF_GROUP\\)");
    // The caller passes 0, yet dropping the group turns the transform on, and then the null
    // matrices are refused.
    EXPECT_ENGINE_ASSERT(ConvertFvf(dest, 0, 0x0001, source, 0x0005, 1, nullptr, 0),
                         "!transform \\|\\| combinedTransform");
}

TEST_F(GrFvfConvertTest, VertexDepths) {
    const float4 planes[2] = {{0, 0, 1, -5}, {1, 1, 0, 2}};
    const float plain[2][3] = {{1, 2, 3}, {0, 0, 10}};
    float depths[2];
    DdiFvfComputeVertexDepths(depths, plain, GR_FVF_POSITION, 2, planes);
    // Without groups plane 0 serves both points: 3 - 5 = -2 and 10 - 5 = 5.
    EXPECT_EQ(depths[0], -2.0f);
    EXPECT_EQ(depths[1], 5.0f);
    struct {
        float p[3];
        u32 group;
    } grouped[2] = {{{1, 2, 3}, 1}, {{0, 0, 10}, 0}};
    DdiFvfComputeVertexDepths(depths, grouped, GR_FVF_POSITION | GR_FVF_GROUP, 2, planes);
    // The group picks the plane: the first point uses plane 1, 1 + 2 + 2 = 5, and the second plane
    // 0, 10 - 5 = 5.
    EXPECT_EQ(depths[0], 5.0f);
    EXPECT_EQ(depths[1], 5.0f);
    // A weighted vertex can belong to several groups and so has no single plane; the format is
    // refused.
    EXPECT_ENGINE_ASSERT(DdiFvfComputeVertexDepths(depths, grouped, 0x0007, 1, planes),
                         "!\\(sourceFvf & GR_FVF_WEIGHTS\\)");
}

}  // namespace
