// 3D text meshes: closed and consistently wound (every edge used once in
// each direction once equal positions are one vertex), caps and walls facing
// out, one em high, refusals of bad arguments and fonts.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "Port/D3dx/Text/DxText.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The two conditions are nested because a preprocessor without __has_feature could not parse the
// inner one. Compilers that announce the sanitizer through __SANITIZE_ADDRESS__ are handled where
// the macro is used.
#define ZX_TEXT_TEST_ASAN 1
#endif
#endif
#ifndef ZX_TEXT_TEST_ASAN
#define ZX_TEXT_TEST_ASAN 0
#endif

namespace {

// Tests that need glyphs skip when this file cannot be read, while the argument refusals run
// either way.
const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A closed, consistently wound mesh leaves all three at zero: open counts directed edges with no
// reverse, doubled counts directed edges used more than once, and inward counts triangles wound
// against their normal.
struct Checked {
    size_t open = 0, doubled = 0, inward = 0;
};

Checked Check(const DxTextMeshData& m) {
    std::map<std::tuple<float, float, float>, int> weld;
    std::vector<int> id(m.vertexCount);
    for (u32 i = 0; i < m.vertexCount; ++i) {
        const float* v = m.vertices + 6 * i;
        // A vertex is six floats, position then normal, and only the position is the key, so a cap
        // and a wall that differ in normal share an id. Positions must match exactly; the first
        // one seen gets id 0, and a repeat returns the id already stored.
        id[i] = weld.emplace(std::make_tuple(v[0], v[1], v[2]), int(weld.size())).first->second;
    }
    std::map<std::pair<int, int>, int> directed;
    Checked c;
    for (u32 t = 0; t + 2 < m.indexCount; t += 3) {
        const u16* k = m.indices + t;
        // Triangle 0, 1, 2 records 0 to 1, 1 to 2 and 2 to 0; the neighbour across the first edge
        // has to record 1 to 0.
        for (int e = 0; e < 3; ++e)
            ++directed[{id[k[e]], id[k[(e + 1) % 3]]}];
        // Wound counter-clockwise about the normal: the cross product agrees.
        const float *a = m.vertices + 6 * k[0], *b = m.vertices + 6 * k[1], *d = m.vertices + 6 * k[2];
        const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
        const double vx = d[0] - a[0], vy = d[1] - a[1], vz = d[2] - a[2];
        const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
        // The cross product is compared with the normal of the first corner. The small negative
        // margin keeps rounding on sliver triangles from counting as inward.
        if (cx * a[3] + cy * a[4] + cz * a[5] < -1e-12)
            ++c.inward;
    }
    for (const auto& [edge, count] : directed) {
        if (count != 1)
            ++c.doubled;
        if (!directed.count({edge.second, edge.first}))
            ++c.open;
    }
    return c;
}

TEST(DxText, MeshesAreClosedAndFaceOut) {
    if (access(kFont, R_OK) != 0)
        GTEST_SKIP() << "the pinned font is not installed";
    // The cases mix letters with holes, separate parts, multi-byte UTF-8 and a deviation of zero,
    // which has to be accepted.
    const struct {
        const char* text;
        float deviation, extrusion;
    } cases[] = {{"Zentorix", 0.01f, 0.3f}, {"nrt08@&%", 0.002f, 0.1f}, {"B\xc3\xa9\xe2\x82\xac", 0, 1}, {"O", 0.2f, 0.05f}};
    for (const auto& c : cases) {
        DxTextMeshData m;
        char why[160] = "";
        ASSERT_TRUE(DxTextMeshCreate(kFont, c.text, c.deviation, c.extrusion, &m, why, sizeof why)) << why;
        ASSERT_GT(m.indexCount, 0u) << c.text;
        const Checked k = Check(m);
        EXPECT_EQ(k.open, 0u) << c.text;
        EXPECT_EQ(k.doubled, 0u) << c.text;
        EXPECT_EQ(k.inward, 0u) << c.text;
        float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
        for (u32 i = 0; i < m.vertexCount; ++i)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], m.vertices[6 * i + a]);
                hi[a] = std::max(hi[a], m.vertices[6 * i + a]);
            }
        // Depth is compared exactly: the mesh has to start at z = 0 and end at the very float
        // passed as the extrusion.
        EXPECT_EQ(lo[2], 0.0f);
        EXPECT_EQ(hi[2], c.extrusion);
        EXPECT_GE(lo[0], 0.0f);
        EXPECT_LT(hi[1], 1.2f);  // about one em high
        DxTextMeshFree(&m);
    }
}

TEST(DxText, FinerDeviationGivesMoreVertices) {
    if (access(kFont, R_OK) != 0)
        GTEST_SKIP() << "the pinned font is not installed";
    DxTextMeshData coarse, fine;
    char why[160];
    ASSERT_TRUE(DxTextMeshCreate(kFont, "O", 0.05f, 0.1f, &coarse, why, sizeof why));
    ASSERT_TRUE(DxTextMeshCreate(kFont, "O", 0.0005f, 0.1f, &fine, why, sizeof why));
    // The gap between a chord and its curve shrinks with the square of the chord length, so a
    // deviation 100 times finer needs roughly 10 times the segments. Asking for more than double
    // leaves a wide margin.
    EXPECT_GT(fine.vertexCount, coarse.vertexCount * 2);
    DxTextMeshFree(&coarse);
    DxTextMeshFree(&fine);
}

TEST(DxText, RefusesBadArgumentsAndFonts) {
    DxTextMeshData m;
    char why[160];
    // A negative deviation, a NaN extrusion, a path that does not exist and a null path each have
    // to return false. The missing file must also be named as a load failure in why.
    EXPECT_FALSE(DxTextMeshCreate(kFont, "x", -1, 0.1f, &m, why, sizeof why));
    EXPECT_FALSE(DxTextMeshCreate(kFont, "x", 0.1f, NAN, &m, why, sizeof why));
    EXPECT_FALSE(DxTextMeshCreate("/nonexistent/font.ttf", "x", 0.1f, 0.1f, &m, why, sizeof why));
    EXPECT_NE(std::string(why).find("does not load"), std::string::npos) << why;
    EXPECT_FALSE(DxTextMeshCreate(nullptr, "x", 0.1f, 0.1f, &m, why, sizeof why));
    if (access(kFont, R_OK) == 0) {
        // Indices are 16 bits wide, so a mesh can address 65536 vertices; 120 curved glyphs at
        // this deviation go past that.
        std::string many(120, '@');
        EXPECT_FALSE(DxTextMeshCreate(kFont, many.c_str(), 0.0001f, 0.1f, &m, why, sizeof why));
        EXPECT_NE(std::string(why).find("at most 65536"), std::string::npos) << why;
        // Empty text succeeds with no indices, and malformed bytes below also count as success, so
        // callers cannot take a true result to mean that there is something to draw.
        ASSERT_TRUE(DxTextMeshCreate(kFont, "", 0.1f, 0.1f, &m, why, sizeof why));  // nothing to show
        EXPECT_EQ(m.indexCount, 0u);
        DxTextMeshFree(&m);
        ASSERT_TRUE(DxTextMeshCreate(kFont, "\xff\xfe bad", 0.1f, 0.1f, &m, why, sizeof why));  // malformed UTF-8
        DxTextMeshFree(&m);
    }
}

// A text far over the vertex limit is refused while it is laid out, after
// the glyphs that pass the limit: a million characters are refused with
// little memory (the child process runs under an address-space limit where
// the sanitizers allow one, and reports its peak resident size).
TEST(DxText, LongTextIsRefusedWhileLaidOut) {
    if (access(kFont, R_OK) != 0)
        GTEST_SKIP() << "the pinned font is not installed";
    // The limit and the peak resident size belong to a whole process and the peak never falls, so
    // the measurement gets a process of its own and leaves the test runner unrestricted.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
#if !defined(__SANITIZE_ADDRESS__) && !ZX_TEXT_TEST_ASAN
        // The first field of statm is the total address space in pages. What the child inherited
        // is added to the 768 MiB allowance, since the limit counts existing mappings too. Address
        // sanitizer builds skip this because their shadow memory reserves a huge range.
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        const rlim_t room = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(768) << 20);
        const rlimit limit{room, room};
        setrlimit(RLIMIT_AS, &limit);
#endif
        const std::string text(1000000, 'W');
        DxTextMeshData m;
        char why[160] = "";
        const bool made = DxTextMeshCreate(kFont, text.c_str(), 0.001f, 0.1f, &m, why, sizeof why);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // Linux reports ru_maxrss in kilobytes, so the bound below is 256 MiB. Taking the
        // difference removes the peak already reached before the call.
        const long grownKb = after.ru_maxrss - before.ru_maxrss;
        const bool refused = !made && std::strstr(why, "more than 65536 vertices");
        if (!refused || grownKb > 256 * 1024) {
            std::fprintf(stderr, "made %d, why '%s', peak grew by %ld kB\n", int(made), why, grownKb);
            _exit(1);
        }
        // The child leaves through _exit, so it neither returns into the test runner nor runs the
        // exit handlers and stream flushes inherited from the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED is tested first because the exit code has no meaning if a signal ended the child;
    // a crash therefore fails the test too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
