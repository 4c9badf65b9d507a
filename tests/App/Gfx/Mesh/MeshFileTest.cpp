// Mesh files: the .obj round trip (positions and winding to six decimals,
// the axis change, (u, 1 - v), recomputed normals), the reader's dialect and
// its refusals, .3ds files read back by an independent reader written in
// Python, and .mesh pack files plain and compressed.
#include <gtest/gtest.h>
#include <meshoptimizer.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "App/Gfx/MeshFile.h"
#include "Engine/Gr/GrDdi.h"
#include "Services/Compress/CmpApi.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/Packfile/Packfile.h"
#include "Support/TestSupport.h"

namespace {

// Each test gets its own folder under /tmp, created before the body and deleted with everything in
// it afterwards. The working folder's name holds a space, accented Latin letters and Chinese
// characters, so each path built by Path also exercises the conversion from UTF-8 to wide
// characters on loading and saving.
class MeshFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so this has to be a writable array and not a
        // pointer to a string literal.
        char tmpl[] = "/tmp/zx-mesh-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_dir = m_root + "/Maillage \xc3\xa9t\xc3\xa9 \xe7\xbd\x91\xe6\xa0\xbc";  // "Maillage été 网格"
        int code;
        // The single quotes keep the space in the name from splitting it into two folders. The
        // exit code is received but not examined; a failed mkdir would show up as failed saves in
        // the tests.
        TestShell("mkdir -p '" + m_dir + "'", &code);
    }
    void TearDown() override {
        int code;
        TestShell("rm -rf '" + m_root + "'", &code);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the method returns.
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, not as an error; a test that depends
    // on the contents has to check for that, as the round trip below does.
    std::string Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The caller owns the returned mesh and must delete it; a failed load gives nullptr.
    CMesh* Load(const std::string& name) const { return MeshLoad(TestWide(Path(name).c_str()).c_str()); }
    bool Save(const CMesh& m, const std::string& name) const {
        return MeshSave(m, TestWide(Path(name).c_str()).c_str());
    }
    std::string m_root, m_dir;
};

// A closed, bumpy, textured surface: a grid wrapped around a torus.
void Torus(CMesh& m, u32 rings, u32 sides, bool normals, bool texcoords) {
    // Vertex (r, s) lands at index r * sides + s, which the index loops below rely on. Both angles
    // stop one step short of the full turn, so no position occurs twice and a position can serve
    // as a vertex's key.
    for (u32 r = 0; r < rings; ++r)
        for (u32 s = 0; s < sides; ++s) {
            const float a = 6.2831853f * r / rings, b = 6.2831853f * s / sides;
            // The remainder is 0 to 4, so the factor on the cosine runs from 1.0 to 1.4 while the
            // ring stays at radius 3. The distance from the z axis therefore stays between 1.6 and
            // 4.4, and the tube cannot cut through itself at the centre.
            const float radius = 3.0f + (1.0f + 0.1f * float((r * 7 + s * 3) % 5)) * std::cos(b);
            m.positions.Add({radius * std::cos(a), radius * std::sin(a), 1.3f * std::sin(b)});
            // These are the normals of the smooth torus, without the bumps: unit length, but only
            // roughly perpendicular to the real surface. The tests use them as a direction to
            // compare with or as data to copy.
            if (normals)
                m.normals.Add({std::cos(b) * std::cos(a), std::cos(b) * std::sin(a), std::sin(b)});
            if (texcoords)
                m.texcoords[0].Add({float(r) / rings, float(s) / sides});
        }
    m.vertexFormat = GR_FVF_POSITION | (normals ? GR_FVF_NORMAL : 0u) | (texcoords ? GR_FVF_TEXCOORD0 : 0u);
    // The remainders join the last ring to the first and the last side to side 0, which closes the
    // surface without duplicate seam vertices. Each cell gives two triangles, so 24 x 12 makes 288
    // vertices and 576 triangles. Indices are 16 bits wide, so rings * sides must not exceed
    // 65536.
    for (u32 r = 0; r < rings; ++r)
        for (u32 s = 0; s < sides; ++s) {
            const u16 a = u16(r * sides + s), b = u16(((r + 1) % rings) * sides + s),
                      c = u16(r * sides + (s + 1) % sides), d = u16(((r + 1) % rings) * sides + (s + 1) % sides);
            for (u16 i : {a, b, d, a, d, c})
                m.indices.Add(i);
        }
}

// Every triangle as its corner positions rounded to six decimals, rotated so
// that the smallest corner leads (the winding kept), sorted.
using Tri = std::array<long long, 9>;
// Sorting makes the comparison independent of triangle order, which a reader may change, while a
// lost, doubled or flipped triangle still shows. Duplicates stay in the list, and corners left
// over after the last whole triangle are ignored.
std::vector<Tri> Triangles(const CMesh& m) {
    std::vector<Tri> out;
    for (u32 i = 0; i + 2 < m.indices.Count(); i += 3) {
        std::array<std::array<long long, 3>, 3> c;
        for (u32 k = 0; k < 3; ++k) {
            const float3& p = m.positions[m.indices[i + k]];
            // Whole numbers allow exact comparison after a trip through six-decimal text. This
            // holds while half a float step is under 0.5e-6: for values between 4 and 8 that half
            // step is about 0.24e-6, so the parsed number rounds to the same integer as the
            // original.
            c[k] = {std::llround(p.x * 1e6), std::llround(p.y * 1e6), std::llround(p.z * 1e6)};
        }
        // Only the starting corner changes, not the cyclic order. Corners ranked (2, 0, 1) become
        // (0, 1, 2), whereas the flipped triangle (1, 0, 2) becomes (0, 2, 1) and compares
        // unequal.
        const u32 r = u32(std::min_element(c.begin(), c.end()) - c.begin());
        Tri t;
        for (u32 k = 0; k < 3; ++k)
            for (u32 j = 0; j < 3; ++j)
                t[3 * k + j] = c[(r + k) % 3][j];
        out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(MeshFileTest, ObjRoundTripKeepsTrianglesAndWindingFlipsVAndRecomputesNormals) {
    CMesh m;
    Torus(m, 24, 12, true, true);
    ASSERT_TRUE(Save(m, "torus.obj"));
    const std::string text = Read("torus.obj");
    // Read gives an empty string for a missing file, and text.back() below needs at least one
    // character.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(0, 19), "o Mesh01\ng default\n");
    EXPECT_NE(text.back(), '\0');  // plain text, no terminator
    // The axis change: mesh (x, y, z) is written (x, -z, -y).
    char expect[96];
    // Vertex 1 lies at ring angle 0, so its y is 0 and the last number must print as "-0.000000".
    // The writer has to negate the value; subtracting it from zero would print no sign.
    std::snprintf(expect, sizeof expect, "v %f %f %f\n", m.positions[1].x, -m.positions[1].z, -m.positions[1].y);
    EXPECT_NE(text.find(expect), std::string::npos) << expect;
    CMesh* back = Load("torus.obj");
    ASSERT_NE(back, nullptr);
    // 0x109 is positions (0x1), normals (0x8) and the first texture set (0x100).
    EXPECT_EQ(back->vertexFormat, 0x109u);
    // The axis change is its own inverse: applying (x, -z, -y) twice gives (x, y, z) back.
    // Equality here therefore shows that the reader undoes both the writer's axes and its corner
    // order.
    EXPECT_EQ(Triangles(*back), Triangles(m));
    // Texture coordinates come back as (u, 1 - v): find each vertex's own.
    std::map<std::array<long long, 3>, float2> uvAt;
    // The reader may reorder, split or weld vertices, so indices cannot be matched between the two
    // meshes. The rounded position is the key instead, which needs the distinct positions that
    // Torus makes.
    for (u32 i = 0; i < m.positions.Count(); ++i)
        uvAt[{std::llround(m.positions[i].x * 1e6), std::llround(m.positions[i].y * 1e6),
              std::llround(m.positions[i].z * 1e6)}] = m.texcoords[0][i];
    ASSERT_EQ(back->texcoords[0].Count(), back->positions.Count());
    ASSERT_EQ(back->normals.Count(), back->positions.Count());
    for (u32 i = 0; i < back->positions.Count(); ++i) {
        const float3& p = back->positions[i];
        // at() throws for a position that was not in the original mesh, which fails the test
        // instead of comparing with a made-up value.
        const float2 uv = uvAt.at({std::llround(p.x * 1e6), std::llround(p.y * 1e6), std::llround(p.z * 1e6)});
        ASSERT_NEAR(back->texcoords[0][i].x, uv.x, 1e-6f);
        // The writer stores v as it is and the reader turns it over, so one round trip changes
        // 0.25 to 0.75 and a second would restore it.
        ASSERT_NEAR(back->texcoords[0][i].y, 1.0f - uv.y, 1e-6f);
        // Recomputed: unit length and pointing out of the tube like the
        // analytic normal we wrote (which the reader ignored).
        const float3& n = back->normals[i];
        ASSERT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-4f);
        const float ring = std::atan2(p.y, p.x);
        // The point on the tube's centre line at the same angle around the z axis. A positive dot
        // product between the normal and the vector from there to the vertex means that the normal
        // points outwards.
        const float3 centre = {3.0f * std::cos(ring), 3.0f * std::sin(ring), 0.0f};
        const float out = n.x * (p.x - centre.x) + n.y * (p.y - centre.y) + n.z * (p.z - centre.z);
        ASSERT_GT(out, 0.0f) << i;
    }
    // Vertices shared again and in vertex-cache order.
    EXPECT_LE(back->positions.Count(), 2 * m.positions.Count());
    // The bound just above is 576 vertices, while 576 triangles with no sharing would need 1728.
    // The indices are widened to 32 bits for the analysis below.
    std::vector<u32> idx(back->indices.begin(), back->indices.end());
    // The ratio is vertices transformed per triangle with a 16-entry cache: 3.0 means no reuse at
    // all, and 288 vertices over 576 triangles would be the ideal 0.5. Staying below 1.0 needs a
    // cache-friendly triangle order as well as shared vertices.
    const float acmr = meshopt_analyzeVertexCache(idx.data(), idx.size(), back->positions.Count(), 16, 0, 0).acmr;
    EXPECT_LT(acmr, 1.0f);
    delete back;
}

// The axis change is a mirror image, so the writer swaps two corners to keep the surface facing
// the same way: triangle 0, 1, 2 becomes "1 3 2" with the format's one-based numbers. Each of the
// four combinations of optional arrays has its own corner form, and an absent texture coordinate
// still leaves both slashes in "1//1".
TEST_F(MeshFileTest, ObjFacesNameTheirCornersInWrittenOrder) {
    struct Case {
        bool normals, texcoords;
        const char* face;
    } cases[] = {
        {false, false, "f 1 3 2\n"},
        {false, true, "f 1/1 3/3 2/2\n"},
        {true, false, "f 1//1 3//3 2//2\n"},
        {true, true, "f 1/1/1 3/3/3 2/2/2\n"},
    };
    for (const Case& c : cases) {
        // The vertex format stays 0 here, so the corner form must follow from which arrays are
        // filled, not from the format bits.
        CMesh m;
        m.positions.Add({0, 0, 0});
        m.positions.Add({1, 0, 0});
        m.positions.Add({0, 1, 0});
        for (u32 i = 0; i < 3; ++i) {
            if (c.normals)
                m.normals.Add({0, 0, 1});
            if (c.texcoords)
                m.texcoords[0].Add({0.5f, 0.25f});
        }
        m.indices.Add(0);
        m.indices.Add(1);
        m.indices.Add(2);
        TArray<char> text;
        char why[160];
        ASSERT_TRUE(MeshFormatObj(m, &text, why, sizeof why));
        // The text has no terminator, so the length has to come from the array's count.
        const std::string s(text.Ptr(), text.Count());
        EXPECT_NE(s.find(c.face), std::string::npos) << s;
        EXPECT_EQ(s.find("vn ") != std::string::npos, c.normals);
        if (c.texcoords) {
            // v is written unflipped, and a third coordinate of zero is added.
            EXPECT_NE(s.find("vt 0.500000 0.250000 0.000000\n"), std::string::npos) << s;
        }
    }
    CMesh bad;
    bad.positions.SetCount(2);
    // One normal for two vertices must be refused even though the format names no normals: the
    // writer would otherwise index past the end of the shorter array.
    bad.normals.SetCount(1);
    TArray<char> text;
    char why[160];
    EXPECT_FALSE(MeshFormatObj(bad, &text, why, sizeof why));
    EXPECT_STREQ(why, "1 normals for 2 vertices");
}

TEST_F(MeshFileTest, ObjReaderTakesWhatOtherProgramsWrite) {
    // The expected count follows from n corners giving n - 2 triangles: a quad 2, five corners 3,
    // eight corners 6. In the texture case, "2/0" and "3/" both count as a corner without a
    // texture coordinate and are accepted, unlike a position of 0, which is refused further down.
    struct Case {
        const char* what;
        const char* text;
        u32 triangles;
    } cases[] = {
        {"plain", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 1},
        {"crlf, comments, materials, groups",
         "# made elsewhere\r\nmtllib a.mtl\r\no thing\r\nv 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nv 1 1 0\r\n"
         "usemtl red\r\ns off\r\ng part\r\nf 1 2 4 3\r\n",
         2},
        {"quads", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nf 1 2 3 4\nf 1 2 6 5\n", 4},
        {"five corners keep every corner", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nf 1 2 3 4 5\n", 3},
        {"eight corners and a comment after them",
         "v 0 0 0\nv 1 0 0\nv 2 1 0\nv 2 2 0\nv 1 3 0\nv 0 3 0\nv -1 2 0\nv -1 1 0\nf 1 2 3 4 5 6 7 8 # octagon\n", 6},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBFv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 1},
        {"byte-order mark before a comment", "\xEF\xBB\xBF# made elsewhere\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 1},
        {"texture and normal forms",
         "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0 0\nvt 0 1\nvn 0 0 1\nf 1/1/1 2/2/1 3/3/1\nf 1//1 3//1 2//1\n"
         "f 1/1 2/0 3/\n",
         3},
        {"exponents and signs", "v +1.0E+00 0 0\nv 0 1e0 -0\nv 0 0 1.5E-1\nf 1 2 3\n", 1},
        {"tabs and no final newline", "v\t0 0 0\nv 1 0 0\nv 0 1 0\nf\t1 2 3", 1},
        {"vertex parameters ignored", "vp 0.5 0.5\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 1},
    };
    for (const Case& c : cases) {
        // The length is passed without the terminating zero, so the case without a final newline
        // really ends at its last digit. The name given last is what error messages quote.
        CMesh* m = MeshReadObjFromMemory(u32(std::strlen(c.text)), c.text, TestWide(c.what).c_str());
        ASSERT_NE(m, nullptr) << c.what;
        EXPECT_EQ(m->indices.Count(), 3 * c.triangles) << c.what;
        // All three components are present even when the text has no vt or vn lines, so code using
        // a loaded mesh finds the same format each time.
        EXPECT_EQ(m->vertexFormat, 0x109u) << c.what;
        delete m;
    }
    // A quad (c0, c1, c2, c3) is (c0, c1, c2) and (c2, c3, c0), reversed by
    // the axis change: both triangles face the same way.
    const char* quad = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n";
    CMesh* m = MeshReadObjFromMemory(u32(std::strlen(quad)), quad, u"quad");
    ASSERT_NE(m, nullptr);
    // The quad runs counter-clockwise seen from file +Z, so its normal (0, 0, 1) becomes (0, -1,
    // 0) in the mesh. If one of the two triangles were reversed, some normals would point the
    // other way or cancel out.
    for (u32 i = 0; i < m->normals.Count(); ++i) {
        EXPECT_NEAR(m->normals[i].y, -1.0f, 1e-6f);  // file +Z is mesh -Y
    }
    // Mesh y is the negated file z, and a result of -0 still compares equal to 0.
    EXPECT_EQ(m->positions[m->indices[0]].y, 0.0f);
    delete m;
    const char* big = "v 1.0e+02 0 0\nv 0 0 0\nv 0 1 0\nf 1 2 3\n";
    m = MeshReadObjFromMemory(u32(std::strlen(big)), big, u"big");
    ASSERT_NE(m, nullptr);
    // The vertex may have moved to another index during loading, so the exponent is checked
    // through the largest x: 1.0e+02 must read as 100, not as 1.
    float maxX = 0;
    for (const float3& p : m->positions)
        maxX = std::max(maxX, p.x);
    EXPECT_EQ(maxX, 100.0f);
    delete m;
}

// A polygon of more corners keeps them all: its triangles cover its whole
// area (a convex hexagon of area 3 x 2 - 4 x 1/2 = 4 in the file's XY plane).
TEST_F(MeshFileTest, ObjPolygonsAreTriangulatedWithEveryCorner) {
    const char* hexagon = "v 1 0 0\nv 2 0 0\nv 3 1 0\nv 2 2 0\nv 1 2 0\nv 0 1 0\nf 1 2 3 4 5 6\n";
    CMesh* m = MeshReadObjFromMemory(u32(std::strlen(hexagon)), hexagon, u"hexagon");
    ASSERT_NE(m, nullptr);
    // Six corners give four triangles, hence twelve indices.
    ASSERT_EQ(m->indices.Count(), 12u);
    float area = 0;
    for (u32 t = 0; t < m->indices.Count(); t += 3) {
        const float3 a = m->positions[m->indices[t]], b = m->positions[m->indices[t + 1]],
                     c = m->positions[m->indices[t + 2]];
        // File (X, Y, Z) is mesh (X, -Z, -Y): the file's XY plane is the mesh's XZ plane.
        const float cross = (b.x - a.x) * (c.z - a.z) - (b.z - a.z) * (c.x - a.x);
        // The signed areas are added before the absolute value is taken, so a triangle wound
        // against the others lowers the total instead of hiding in it. The sign of the whole only
        // depends on the direction from which the plane is viewed.
        area += cross / 2;
    }
    EXPECT_NEAR(std::fabs(area), 4.0f, 1e-5f);
    // All six corners are vertices of the mesh.
    for (float3 corner : {float3{1, 0, 0}, float3{2, 0, 0}, float3{3, 0, -1}, float3{2, 0, -2}, float3{1, 0, -2},
                          float3{0, 0, -1}}) {
        bool found = false;
        // Mesh y is 0 for the whole hexagon, so x and z identify a corner. The file's (3, 1) is
        // expected at x = 3, z = -1.
        for (const float3& p : m->positions)
            found = found || (p.x == corner.x && p.z == corner.z);
        EXPECT_TRUE(found) << corner.x << ", " << corner.z;
    }
    delete m;
}

TEST_F(MeshFileTest, ObjReaderRefusesWhatItCannotUseNamingFileAndLine) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n", "line 4: negative (relative) indices"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "line 4: position 0 does not exist"},
        {"v 0 0 0\nv 1 0 0\nf 1 2 3\nv 0 1 0\n", "line 3: position 3 does not exist (2 read so far)"},
        {"v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\n\r\nf 1 2\r\n", "line 5: a face needs three corners, this one has 2"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/2 2/1 3/1\n", "line 5: texture coordinate 2 does not exist"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1//1 2//1 3//1\n", "line 4: normal 1 does not exist"},
        {"v 0 0\nf 1 1 1\n", "line 1: a position needs three numbers"},
        {"v 0 0 1e99\n", "line 1: a position needs three numbers"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 99999999999\n", "line 4: a face corner needs"},
        {"# nothing\nv 0 0 0\n", "no faces"},
        {"", "no faces"},
    };
    for (const Case& c : cases) {
        CTestErrorLog log;
        // The name goes in as UTF-16 and must appear in the log as UTF-8, which is why the
        // expected text spells the accented letter as two bytes.
        CMesh* m = MeshReadObjFromMemory(u32(std::strlen(c.text)), c.text, u"f\u00e9.obj");
        EXPECT_EQ(m, nullptr) << c.text;
        EXPECT_TRUE(log.Has(std::string("'f\xc3\xa9.obj'")) && log.Has(c.message)) << c.text << "\n" << log.All();
        // This does nothing for the expected nullptr, and frees the mesh if the reader wrongly
        // accepts the text.
        delete m;
    }
}

TEST_F(MeshFileTest, ObjWithTooManyTrianglesIsRefusedAtTheLineThatPassesTheLimit) {
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    for (u32 i = 0; i <= (1u << 20); ++i)
        text += "f 1 2 3\n";
    CTestErrorLog log;
    EXPECT_EQ(MeshReadObjFromMemory(u32(text.size()), text.data(), u"many.obj"), nullptr);
    EXPECT_TRUE(log.Has("'many.obj' line 1048580: more than 1048576 triangles")) << log.All();
}

TEST_F(MeshFileTest, ObjWithMoreCornersThanSixteenBitsStillLoads) {
    // 180 x 180 quads: 64,800 triangles, 194,400 corners before welding.
    std::string text;
    // 181 x 181 = 32,761 distinct positions fit in 16-bit indices, while the 194,400 separate
    // corners do not. The reader must therefore weld before it narrows the indices or judges the
    // vertex count.
    const u32 n = 180;
    for (u32 y = 0; y <= n; ++y)
        for (u32 x = 0; x <= n; ++x)
            text += "v " + std::to_string(x) + " 0 " + std::to_string(y) + "\n";
    for (u32 y = 0; y < n; ++y)
        for (u32 x = 0; x < n; ++x) {
            // Positions are numbered from 1, and one row holds n + 1 = 181 of them. The first quad
            // is therefore "f 1 2 183 182", walking around its border and not across it.
            const u32 a = y * (n + 1) + x + 1;
            text += "f " + std::to_string(a) + " " + std::to_string(a + 1) + " " + std::to_string(a + n + 2) + " " +
                    std::to_string(a + n + 1) + "\n";
        }
    Write("grid.OBJ", text);
    CMesh* m = Load("grid.OBJ");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->indices.Count(), 3 * 2 * n * n);
    // The grid is flat and has no texture coordinates, so all corners at a point agree in every
    // component and weld to exactly one vertex.
    EXPECT_EQ(m->positions.Count(), (n + 1) * (n + 1));
    char why[160];
    EXPECT_TRUE(MeshCheck(*m, why, sizeof why)) << why;
    delete m;
}

// The script walks the chunks, each a 2-byte id and a 4-byte length that includes this 6-byte
// header, all little-endian. It asserts that children fill their parent exactly, so one wrong
// length makes Python exit with an error, which the test sees as a non-zero code. Chunk 4000
// carries a zero-terminated name before its children, so the script skips that first.
std::string Python3dsReader() {
    // An independent reader of the chunk format, as other tools see it.
    return R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
def chunks(buf, start, end, depth):
    pos = start
    while pos + 6 <= end:
        cid, length = struct.unpack_from('<HI', buf, pos)
        assert length >= 6 and pos + length <= end, (hex(cid), length)
        yield cid, pos + 6, pos + length
        pos += length
    assert pos == end, ('trailing', pos, end)
out = []
def walk(start, end, depth):
    for cid, s, e in chunks(data, start, end, depth):
        out.append('%s%04X %d' % ('  ' * depth, cid, e - s + 6))
        if cid in (0x4D4D, 0x3D3D, 0x4100):
            walk(s, e, depth + 1)
        elif cid == 0x4000:
            name_end = data.index(b'\0', s)
            out.append('name ' + data[s:name_end].decode())
            walk(name_end + 1, e, depth + 1)
        elif cid == 0x4110:
            n, = struct.unpack_from('<H', data, s)
            v = struct.unpack_from('<%df' % (3 * n), data, s + 2)
            out.append('verts %d %s' % (n, ' '.join('%g' % x for x in v)))
        elif cid == 0x4120:
            n, = struct.unpack_from('<H', data, s)
            f = struct.unpack_from('<%dH' % (4 * n), data, s + 2)
            out.append('faces %d %s' % (n, ' '.join(str(x) for x in f)))
        elif cid == 0x4140:
            n, = struct.unpack_from('<H', data, s)
            uv = struct.unpack_from('<%df' % (2 * n), data, s + 2)
            out.append('uv %d %s' % (n, ' '.join('%g' % x for x in uv)))
        elif cid == 0x4150:
            g = struct.unpack_from('<%dI' % ((e - s) // 4), data, s)
            out.append('smooth %s' % ' '.join(str(x) for x in g))
walk(0, len(data), 0)
print('\n'.join(out))
)PY";
}

TEST_F(MeshFileTest, ThreeDsFilesReadBackByAnIndependentReader) {
    CMesh m;
    m.positions.Add({0, 0, 0});
    m.positions.Add({1, 0, 0});
    m.positions.Add({0, 2, 0});
    m.positions.Add({0, 0, 3});
    m.texcoords[0].Add({0.5f, 0.25f});
    m.texcoords[0].Add({1, 0});
    m.texcoords[0].Add({0, 1});
    m.texcoords[0].Add({0.75f, 0.5f});
    // Two triangles with different corner orders, so a swap of corners in the file would show in
    // the expected face list.
    for (u16 i : {0, 1, 2, 0, 3, 1})
        m.indices.Add(i);
    m.vertexFormat = GR_FVF_POSITION | GR_FVF_TEXCOORD0;
    ASSERT_TRUE(Save(m, "tetra.3DS"));
    const u32 v = 4, f = 2;
    // The sum lists the headers of the three outer chunks, the 7 bytes of "Mesh01" with its
    // terminator, the header of chunk 4100 and then its four children. With 4 vertices and 2 faces
    // that is 31 + 56 + 24 + 40 + 14 = 165 bytes.
    EXPECT_EQ(Read("tetra.3DS").size(), 6u + 6 + 6 + 7 + 6 + (6 + 2 + 12 * v) + (6 + 2 + 8 * f) + (6 + 2 + 8 * v) +
                                            (6 + 4 * f));
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python opens it.
    std::ofstream(m_root + "/read3ds.py") << Python3dsReader();
    int code = -1;
    const std::string out = TestShell("python3 '" + m_root + "/read3ds.py' '" + Path("tetra.3DS") + "'", &code);
    ASSERT_EQ(code, 0) << out;
    // Positions, corner order and v appear exactly as in the mesh: unlike .obj files, no axis
    // change is made here. Each face is three corners and a fourth word of 0. The sizes nest, for
    // example 153 - 6 - 7 for the name = 140 for chunk 4100.
    EXPECT_EQ(out,
              "4D4D 165\n"
              "  3D3D 159\n"
              "    4000 153\n"
              "name Mesh01\n"
              "      4100 140\n"
              "        4110 56\nverts 4 0 0 0 1 0 0 0 2 0 0 0 3\n"
              "        4120 24\nfaces 2 0 1 2 0 0 3 1 0\n"
              "        4140 40\nuv 4 0.5 0.25 1 0 0 1 0.75 0.5\n"
              "        4150 14\nsmooth 1 1\n");
    // Loading any .3ds fails: there is no reader.
    EXPECT_EQ(Load("tetra.3DS"), nullptr);
    // Without texture coordinates the mapping chunk still has one per vertex.
    m.texcoords[0].SetCount(0);
    // The format bit has to go together with the array, so that the mesh stays consistent. The
    // size below remains 165 because the mapping chunk keeps its 40 bytes.
    m.vertexFormat = GR_FVF_POSITION;
    TArray<byte> bytes;
    char why[160];
    ASSERT_TRUE(MeshFormat3ds(m, &bytes, why, sizeof why)) << why;
    EXPECT_EQ(bytes.Count(), 165u);
}

TEST_F(MeshFileTest, MeshFilesRoundTripPlainAndCompressed) {
    CMesh m;
    Torus(m, 30, 16, true, true);
    // Colours, tangents and a second texture set are added just to show that the file does not
    // keep them; the loaded format is back to 0x109.
    for (u32 i = 0; i < m.positions.Count(); ++i) {
        m.colors.Add(0xFF00FF00);
        m.tangents.Add({1, 0, 0});
    }
    m.texcoords[1].Assign(m.texcoords[0].Ptr(), m.texcoords[0].Count());
    m.vertexFormat |= GR_FVF_DIFFUSE | GR_FVF_TANGENT | (GR_FVF_TEXCOORD0 << 1);
    ASSERT_TRUE(Save(m, "t\xc3\xb6rus.MESH"));
    const std::string bytes = Read("t\xc3\xb6rus.MESH");
    // Compressed: the first four bytes are the plain size, not a pack header.
    EXPECT_EQ(PackFileGetType(u32(bytes.size()), bytes.data()), 0u);
    u32 plain;
    std::memcpy(&plain, bytes.data(), 4);
    // The announced size must exceed the block that follows it, or compressing would have gained
    // nothing.
    EXPECT_GT(plain, bytes.size() - 4);
    CMesh* back = Load("t\xc3\xb6rus.MESH");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->vertexFormat, 0x109u);
    ASSERT_EQ(back->positions.Count(), m.positions.Count());
    // Compared byte by byte: unlike the .obj reader, this path must neither reorder vertices nor
    // change a single bit. A float3 takes 12 bytes, a float2 8 and an index 2.
    EXPECT_EQ(std::memcmp(back->positions.Ptr(), m.positions.Ptr(), 12 * m.positions.Count()), 0);
    EXPECT_EQ(std::memcmp(back->normals.Ptr(), m.normals.Ptr(), 12 * m.positions.Count()), 0);
    EXPECT_EQ(std::memcmp(back->texcoords[0].Ptr(), m.texcoords[0].Ptr(), 8 * m.positions.Count()), 0);
    ASSERT_EQ(back->indices.Count(), m.indices.Count());
    EXPECT_EQ(std::memcmp(back->indices.Ptr(), m.indices.Ptr(), 2 * m.indices.Count()), 0);
    EXPECT_EQ(back->colors.Count() + back->tangents.Count() + back->texcoords[1].Count(), 0u);
    delete back;
    // The plain form (the image the compressed block holds) reads the same.
    std::vector<byte> image(plain);
    // The block starts after the 4-byte size, and that size is exactly the room the output needs.
    ASSERT_TRUE(CmpDecompress(image.data(), plain, bytes.data() + 4, u32(bytes.size() - 4), nullptr, 0));
    EXPECT_EQ(PackFileGetType(plain, image.data()), MESH_FILE_TYPE);
    CMesh* fromMemory = MeshLoadFromMemory(plain, image.data());
    ASSERT_NE(fromMemory, nullptr);
    EXPECT_EQ(fromMemory->vertexFormat, 0x109u);
    EXPECT_EQ(std::memcmp(fromMemory->positions.Ptr(), m.positions.Ptr(), 12 * m.positions.Count()), 0);
    delete fromMemory;
    // Noise barely compresses: whichever form is smaller is written.
    CMesh noise;
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 rng(1);
    for (u32 i = 0; i < 2000; ++i) {
        float3 p;
        for (float* c : {&p.x, &p.y, &p.z}) {
            u32 bits = u32(rng());
            // An exponent of all ones is an infinity or a NaN. Flipping its lowest bit makes the
            // number finite: 0x7FC00000 becomes 0x7F400000, about 2.55e38.
            if ((bits & 0x7F800000u) == 0x7F800000u)
                bits ^= 0x00800000u;  // finite
            *c = std::bit_cast<float>(bits);
        }
        noise.positions.Add(p);
    }
    noise.vertexFormat = GR_FVF_POSITION;
    TArray<byte> written;
    char why[160];
    ASSERT_TRUE(MeshFormatMeshFile(noise, &written, why, sizeof why));
    // 2000 positions of 12 bytes are 24,000 bytes, and 400 more are allowed for the file's own
    // structure. A block that grew under compression must not push the file past that.
    EXPECT_LE(written.Count(), 24000u + 400u);
    fromMemory = MeshLoadFromMemory(written.Count(), written.Ptr());
    ASSERT_NE(fromMemory, nullptr);
    EXPECT_EQ(fromMemory->vertexFormat, u32(GR_FVF_POSITION));
    EXPECT_EQ(std::memcmp(fromMemory->positions.Ptr(), noise.positions.Ptr(), 12 * 2000), 0);
    delete fromMemory;
    // An empty mesh round-trips as an empty mesh.
    CMesh empty;
    // The array still holds the noise file. The format of 0 read back below shows that the writer
    // replaced those contents and did not append to them.
    ASSERT_TRUE(MeshFormatMeshFile(empty, &written, why, sizeof why));
    fromMemory = MeshLoadFromMemory(written.Count(), written.Ptr());
    ASSERT_NE(fromMemory, nullptr);
    EXPECT_EQ(fromMemory->vertexFormat, 0u);
    delete fromMemory;
}

TEST_F(MeshFileTest, BadMeshFilesAreRefusedWithAReason) {
    CMesh good;
    Torus(good, 8, 6, true, false);
    TArray<byte> image;
    char why[160];
    ASSERT_TRUE(MeshFormatMeshFile(good, &image, why, sizeof why));
    std::vector<byte> compressed(image.begin(), image.end());
    // The truncated case below cuts a compressed block in half, so the test is only meaningful if
    // the writer chose the compressed form.
    ASSERT_EQ(PackFileGetType(u32(compressed.size()), compressed.data()), 0u);
    struct Case {
        const char* what;
        std::vector<byte> bytes;
        const char* message;
    } cases[] = {
        {"three bytes", {1, 2, 3}, "not a mesh file (3 bytes)"},
        {"huge announced size", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, "announces"},
        {"truncated block", std::vector<byte>(compressed.begin(), compressed.begin() + compressed.size() / 2),
         "not a mesh file"},
        {"empty", {}, "not a mesh file (0 bytes)"},
    };
    for (const Case& c : cases) {
        CTestErrorLog log;
        // The empty case passes a size of 0 with a pointer that may be null, so the size has to be
        // judged before any byte is read. The announced size of 0x7FFFFFFF must likewise be
        // refused from the header, as just four bytes follow it.
        EXPECT_EQ(MeshLoadFromMemory(u32(c.bytes.size()), c.bytes.data(), u"bad.mesh"), nullptr) << c.what;
        EXPECT_TRUE(log.Has("'bad.mesh'") && log.Has(c.message)) << c.what << ": " << log.All();
    }
    // Damaged contents: an index past the positions, normals that do not match.
    struct Bad {
        const char* what;
        void (*spoil)(CMesh&);
        const char* message;
    } bad[] = {
        {"index", [](CMesh& m) { m.indices[4] = u16(m.positions.Count()); }, "an index is not below"},
        {"normals", [](CMesh& m) { m.normals.Truncate(m.normals.Count() - 1); }, "normals do not match"},
        {"partial", [](CMesh& m) { m.indices.Truncate(m.indices.Count() - 1); }, "not whole triangles"},
    };
    for (const Bad& b : bad) {
        CMesh m;
        Torus(m, 8, 6, true, false);
        m.vertexFormat = 0;  // so that the writer lets it through
        b.spoil(m);
        // Written through the pack file directly: the writer refuses such meshes.
        TArray<byte> spoilt;
        ASSERT_FALSE(MeshFormatMeshFile(m, &spoilt, why, sizeof why)) << b.what;
        IPackFile* pack = PackFileCreate(MESH_FILE_TYPE);
        struct Record {
            PackArray<float3> positions;
            PackArray<u32> a, b, c;
            PackArray<float3> normals, d, e;
            PackArray<float2> tex;
            PackArray<u16> indices;
        } record{};
        // The record points into the mesh's own arrays, so m has to stay alive and unchanged until
        // the pack is serialised. Members not assigned here were zeroed by the braces and go out
        // as empty arrays.
        record.positions = {m.positions.Count(), m.positions.Ptr()};
        record.normals = {m.normals.Count(), m.normals.Ptr()};
        record.indices = {m.indices.Count(), m.indices.Ptr()};
        static const PackTypeDef def[] = {
            PACK_FIELD(Record, positions, PACK_TYPE_ARRAY, g_packTypeFloat3, 0),
            PACK_FIELD(Record, a, PACK_TYPE_ARRAY, g_packTypeDword, 0),
            PACK_FIELD(Record, b, PACK_TYPE_ARRAY, g_packTypeDword, 0),
            PACK_FIELD(Record, c, PACK_TYPE_ARRAY, g_packTypeDword, 0),
            PACK_FIELD(Record, normals, PACK_TYPE_ARRAY, g_packTypeFloat3, 0),
            PACK_FIELD(Record, d, PACK_TYPE_ARRAY, g_packTypeFloat3, 0),
            PACK_FIELD(Record, e, PACK_TYPE_ARRAY, g_packTypeFloat3, 0),
            PACK_FIELD(Record, tex, PACK_TYPE_ARRAY, g_packTypeFloat2, 0),
            PACK_FIELD(Record, indices, PACK_TYPE_ARRAY, g_packTypeWord, 0),
            PACK_END(Record, "MeshFileData", 72),
        };
        pack->SetChunk(MESH_FILE_TYPE, 0, def, &record);
        TArray<byte> raw;
        // This yields the plain pack image without a size in front, a form the loader also takes.
        // The container itself is well formed, so the refusal must come from checking the mesh
        // data.
        pack->Serialize(&raw);
        pack->Release();
        CTestErrorLog log;
        EXPECT_EQ(MeshLoadFromMemory(raw.Count(), raw.Ptr(), u"spoilt.mesh"), nullptr) << b.what;
        EXPECT_TRUE(log.Has(b.message)) << b.what << ": " << log.All();
    }
}

TEST_F(MeshFileTest, ExtensionsDecideAndFailuresLoseNothing) {
    CMesh m;
    Torus(m, 6, 4, false, false);
    // An unknown extension is refused before anything reaches the disk: the check below finds no
    // file, not even an empty one.
    EXPECT_FALSE(Save(m, "mesh.ply"));
    EXPECT_EQ(access(Path("mesh.ply").c_str(), F_OK), -1);
    EXPECT_EQ(Load("mesh.ply"), nullptr);
    EXPECT_EQ(Load("missing.obj"), nullptr);
    {
        // A .3ds file is written, never read: the log says so.
        ASSERT_TRUE(Save(m, "mesh.3DS"));
        // Created after the save, so what it captures comes from the load alone. The inner block
        // ends it before the next log is created.
        CTestErrorLog log3ds;
        EXPECT_EQ(Load("mesh.3DS"), nullptr);
        EXPECT_TRUE(log3ds.Has("mesh.3DS': .3ds files are written, not read")) << log3ds.All();
    }
    ASSERT_TRUE(Save(m, "keep.Obj"));
    const std::string before = Read("keep.Obj");
    // A mesh that cannot be written leaves the old file as it was.
    CMesh broken;
    // Three positions and one triangle whose first index is 7: the shape is right, but the index
    // is out of range.
    broken.positions.SetCount(3);
    broken.indices.Add(7);
    broken.indices.Add(0);
    broken.indices.Add(1);
    CTestErrorLog log;
    EXPECT_FALSE(Save(broken, "keep.Obj"));
    EXPECT_TRUE(log.Has("keep.Obj")) << log.All();
    // Comparing the whole contents also catches a save that truncated the file before it refused
    // the mesh.
    EXPECT_EQ(Read("keep.Obj"), before);
    // Into a folder that does not exist: false, logged.
    EXPECT_FALSE(Save(m, "no such folder/x.mesh"));
}

}  // namespace
