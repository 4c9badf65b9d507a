// The mesh, collision and loft modules through the real program: start
// scripts build, edit, query, save and load meshes, cast rays, sweep lofts
// and see every misuse raise.
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "Support/TestSupport.h"

namespace {

// Each test gets its own scratch directory, writes one start script there and runs the program on
// it as a separate process, so the C++ side sees just the exit code, the captured output and the
// files left behind. SetUp makes the directory, Run may then be called, and TearDown deletes the
// tree.
class MeshModuleTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal; afterwards it holds the real path.
        char tmpl[] = "/tmp/zx-meshmod-XXXXXX";
        // A fatal failure here skips the test body, but TearDown still runs; m_root is then empty
        // and the rm has nothing to delete.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The bytes C3 A9 are UTF-8 for an accented e, so every relative path the script uses is
        // resolved under a directory with a non-ASCII name.
        m_dir = std::string(tmpl) + "/r\xc3\xa9pertoire";
        int code;
        TestShell("mkdir -p '" + m_dir + "'", &code);
        m_root = tmpl;
    }
    void TearDown() override {
        int code;
        // Removing the parent takes m_dir with it. The single quotes hold because the path
        // contains no quote of its own.
        TestShell("rm -rf '" + m_root + "'", &code);
    }
    // Wraps the text between two helpers and a shutdown call. ok prints BAD instead of raising, so
    // later checks still run; err turns an exception into one "Type: message" line, or "none" if
    // nothing was raised. The text must end with a newline at top-level indentation, because the
    // import of event is appended directly to it.
    std::string Run(const std::string& text, int* code) {
        // The stream is a temporary, destroyed at the end of this statement, so the script is
        // flushed and closed before the shell starts the program.
        std::ofstream(m_dir + "/start.py", std::ios::binary)
            << "def ok(name, cond): print(name, 'ok' if cond else 'BAD')\n"
               "def err(f):\n"
               "    try: f(); return 'none'\n"
               "    except Exception as e: return type(e).__name__ + ': ' + str(e)\n"
            << text << "import event\nevent.shutdown()\n";
        // The cd makes the script's relative file names land in m_dir. Without DISPLAY the program
        // cannot reach an X display, and timeout ends a hung run after 120 seconds with a non-zero
        // status.
        return TestShell("cd '" + m_dir + "' && env -u DISPLAY timeout 120 '" ZX_PROGRAM_PATH "' start.py", code);
    }
    std::string m_root, m_dir;
};

// Searches the whole output, so it checks neither order nor count: one matching line satisfies it
// even if several calls should print that message. A failure prints the full output and lets the
// test go on.
#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

TEST_F(MeshModuleTest, MeshSetQueryTransformRelaxAndFiles) {
    // Starts at a failing value, so a run that never sets it cannot pass for success.
    int code = -1;
    // The steps share state. The four points of P span x 0 to 4, y -5 to 3 and z 0 to 1, which
    // gives the expected bounds; eight texCoords for four positions make two sets. The later
    // one-triangle set leaves a maximum x of 1, and "kept after refusals" relies on it: a refused
    // set must leave the old mesh untouched. The doubled backslashes leave the accents to Python,
    // so the script file stays ASCII.
    const std::string out = Run(
        "import mesh, core\n"
        "m = mesh.Mesh('ignored', 3)\n"
        "ok('empty bounds', str(m.getBounds()[0].x) == 'inf' and m.getBounds()[1].x == float('-inf'))\n"
        "P = [core.float3(0, 0, 0), core.float3(4, 0, 0), core.float3(1, 3, 0), core.float3(2, -5, 1)]\n"
        "N = [core.float3(0, 0, 1)] * 4\n"
        "m.set([0, 1, 2, 1, 0, 3], P, normals=N, texCoords=[(0, 0), (1, 1)] * 4)\n"
        "lo, hi = m.getBounds()\n"
        "ok('bounds', (lo.x, lo.y, lo.z, hi.x, hi.y, hi.z) == (0, -5, 0, 4, 3, 1))\n"
        "ok('relax', m.relax(1) is True)\n"
        "lo2, hi2 = m.getBounds()\n"
        "ok('relaxed inward', hi2.x < 4 and lo2.y > -5)\n"
        "ok('reduce', m.reduce(0.5) is True and m.getBounds()[1].x == hi2.x)\n"
        "t = core.float4x3()\n"
        "t.setRow(0, core.float4(1, 0, 0, 10)) if hasattr(t, 'setRow') else None\n"
        "m.set([0, 1, 2], [(0, 0, 0), (1, 0, 0), (0, 1, 0)])\n"
        "ok('identity transform', m.transform(core.float4x3()) is None and m.getBounds()[1].x == 1)\n"
        "box = core.float4x3()\n"
        "tris = m.findTrisInBox(box)\n"
        "ok('box query', len(tris) == 3 and all(isinstance(p, core.float3) for p in tris))\n"
        "ok('saved obj', m.save('maillage \\u00e9t\\u00e9.obj'))\n"
        "ok('saved mesh', m.save('maillage.MESH') and m.save('m.3ds'))\n"
        "n = mesh.Mesh()\n"
        "ok('loaded obj', n.load('maillage \\u00e9t\\u00e9.obj') and len(n.findTrisInBox(box)) == 3)\n"
        "k = mesh.Mesh()\n"
        "ok('loaded mesh', k.load('maillage.MESH') and k.getBounds()[1].y == 1)\n"
        "ok('no 3ds reader', k.load('m.3ds') is False and k.getBounds()[1].y == 1)\n"
        "ok('missing', k.load('missing.obj') is False and k.save('x.txt') is False)\n"
        "print(mesh.Mesh.__doc__.split('\\n\\n', 1)[1])\n"
        "print(mesh.Mesh.set.__doc__)\n"
        "print(mesh.Mesh.buildModel.__doc__.split('\\n')[0], '|', mesh.Mesh.createModel.__doc__.split('\\n')[0])\n"
        "print(err(lambda: m.set([0, 1, 3], P[:3])))\n"
        "print(err(lambda: m.set([0, 1], P[:3])))\n"
        "print(err(lambda: m.set([0, 1, 2], P, normals=N[:2])))\n"
        "print(err(lambda: m.set([0, 1, 2], P[:1], texCoords=[(0, 0)] * 5)))\n"
        "print(err(lambda: m.set([0, 1, -2], P)))\n"
        "print(err(lambda: m.set([0, 1, 2], [(0, 0, 0), 'x', (1, 1, 1)])))\n"
        "for bad in [lambda: m.set([0, 1, 70000], P), lambda: m.set([0, 1, 65537], P),\n"
        "            lambda: m.set([0, 1, 2], [(0, 0, 0), (1, float('nan'), 0), (0, 1, 0)]),\n"
        "            lambda: m.set([0, 1, 2], P, normals=N + N),\n"
        "            lambda: m.set([0, 1, 2], P, colors=[0] * 3),\n"
        "            lambda: m.set([0, 1, 2], P, texCoords=[(0, 0)] * 6),\n"
        "            lambda: m.set([0, 1, 2], P, tangents=[(1, 0, float('inf'))] * 4),\n"
        "            lambda: m.set([0, 1, 2], P, texCoords=[(0, float('nan'))] * 4)]:\n"
        "    print(err(bad))\n"
        "ok('kept after refusals', m.getBounds()[1].x == 1)\n"
        "print(err(lambda: m.transform((1, 2, 3))))\n"
        "print(err(lambda: m.findTrisInBox(1)))\n"
        "print(err(lambda: m.buildModel(1)))\n"
        "print(err(lambda: m.createModel(1)))\n"
        "print(err(lambda: m.createModel()))\n"
        "print(err(lambda: m.updateDynaset(m)))\n"
        "print(err(lambda: m.relax(-1)))\n"
        "print(err(lambda: m.load('x' * 300 + '.obj')))\n"
        "print(err(lambda: type('Sub', (mesh.Mesh,), {})))\n",
        &code);
    EXPECT_EQ(code, 0) << out;
    // One search covers every ok line of the script, since a failed condition prints BAD and does
    // not change the exit code.
    EXPECT_EQ(out.find("BAD"), std::string::npos) << out;
    EXPECT_HAS(out, "Mesh object\n");
    // The doc strings name what the calls return.
    EXPECT_HAS(out, "buildModel(material) -> gr.Model | createModel(material) -> gr.Model\n");
    EXPECT_HAS(out, "set(indices, positions, colors=None, normals=None, tangents=None, bitangents=None, texCoords=None)\n");
    EXPECT_HAS(out, "ValueError: set: index 3 (entry 2) is not below the vertex count 3.\n");
    // Indices are checked before they are stored in 16 bits; values must be
    // finite; every optional list has one entry per vertex (texCoords whole sets).
    EXPECT_HAS(out, "ValueError: set: index 70000 (entry 2) is not below the vertex count 4 (indices are 16 bits).\n");
    // 65537 cut to 16 bits would be 1, a valid index for four vertices, so only a check made
    // before the narrowing can refuse it.
    EXPECT_HAS(out, "ValueError: set: index 65537 (entry 2) is not below the vertex count 4 (indices are 16 bits).\n");
    EXPECT_HAS(out, "ValueError: set: positions entry 1 is not finite.\n");
    EXPECT_HAS(out, "ValueError: set: normals has 8 entries for 4 positions.\n");
    EXPECT_HAS(out, "ValueError: set: colors has 3 entries for 4 positions.\n");
    // Six entries for four positions leave a remainder of 2; four or eight would be one or two
    // whole sets.
    EXPECT_HAS(out, "ValueError: set: texCoords has 6 entries, not a whole number of sets for 4 positions.\n");
    EXPECT_HAS(out, "ValueError: set: tangents entry 0 is not finite.\n");
    EXPECT_HAS(out, "ValueError: set: texCoords entry 0 is not finite.\n");
    EXPECT_HAS(out, "ValueError: set: the mesh is not valid: 2 indices are not whole triangles.\n");
    EXPECT_HAS(out, "ValueError: set: normals has 2 entries for 4 positions.\n");
    // This call has one position and five texCoords, hence five sets. Its indices 1 and 2 are out
    // of range as well, so the message also shows that the set limit is reported ahead of the
    // index check.
    EXPECT_HAS(out, "ValueError: set: texCoords holds 5 sets per vertex; at most 4.\n");
    // The pattern names no call: the index -2 and relax(-1) both pass a negative number through
    // err, and one match does not tell them apart.
    EXPECT_HAS(out, "OverflowError");
    EXPECT_HAS(out, "TypeError: Expected a float4x3.\n");
    EXPECT_HAS(out, "TypeError: Expected a gr.Material.\n");
    // The script gets this from createModel() without arguments, so the message carries the name
    // buildModel under either spelling.
    EXPECT_HAS(out, "TypeError: buildModel() takes exactly 1 argument (0 given)\n");
    EXPECT_HAS(out, "TypeError: Expected a gr.Dynaset.\n");
    EXPECT_HAS(out, "ValueError: load: the file name is longer than 259 bytes.\n");
    EXPECT_HAS(out, "TypeError: type 'mesh.Mesh' is not an acceptable base type\n");
    // Looks for the file from outside the program: the name the script wrote with Unicode escapes
    // must be on disk as UTF-8 bytes.
    std::ifstream obj(m_dir + "/maillage \xc3\xa9t\xc3\xa9.obj");
    EXPECT_TRUE(obj.good());
}

TEST_F(MeshModuleTest, DynasetsAndCollisionMeshes) {
    int code = -1;
    // The quad lies in z = 0, split along its diagonal. A ray from z = 5 downwards meets it at
    // distance 5, so it hits without a limit and misses with 4.0. The upward ray from z = -3
    // travels 3.0; at (0.5, 1.5) y exceeds x, which puts it in the second triangle, face 1.
    const std::string out = Run(
        "import mesh, collision, gr, core\n"
        "m = mesh.Mesh()\n"
        "m.set([0, 1, 2, 0, 2, 3], [(0, 0, 0), (2, 0, 0), (2, 2, 0), (0, 2, 0)],\n"
        "      normals=[(0, 0, 1)] * 4, colors=[0xFFFFFFFF] * 4)\n"
        "d = gr.Dynaset(gr.FVF_POSITION | gr.FVF_NORMAL)\n"
        "ok('dynaset', m.updateDynaset(d) is None)\n"
        "bare = mesh.Mesh()\n"
        "bare.set([0, 1, 2], [(0, 0, 0), (1, 0, 0), (0, 1, 0)])\n"
        "print(err(lambda: bare.updateDynaset(d)))\n"
        "bad = mesh.Mesh()\n"
        "bad.set([0, 1, 2], [(0, 0, 0), (1, 0, 0), (0, 1e30, 0)], normals=[(0, 0, 1)] * 3)\n"
        "bad.transform(core.float4x3((1, 0, 0, 0), (0, 1e30, 0, 0), (0, 0, 1, 0)))\n"
        "print(err(lambda: bad.updateDynaset(d)))\n"
        "c = collision.Mesh(m)\n"
        "lo, hi = c.getBounds()\n"
        "ok('bounds', (lo.x, hi.x, hi.y) == (0, 2, 2))\n"
        "n = c.getFaceNormal(1)\n"
        "ok('normal', (n.x, n.y, n.z) == (0, 0, 1))\n"
        "ok('hit', c.hitTest((1.5, 0.5, 5), (0, 0, -1)) and not c.hitTest((1.5, 0.5, 5), (0, 0, -1), 4.0))\n"
        "r = c.intersect(core.float3(0.5, 1.5, -3), core.float3(0, 0, 1), 10.0)\n"
        "ok('intersect', r[0] == 3.0 and r[1] == 1 and isinstance(r[2], core.float2))\n"
        "ok('miss', c.intersect((5, 5, 5), (0, 0, 1)) is None)\n"
        "print(collision.Mesh.__doc__)\n"
        "print(err(lambda: c.getFaceNormal(2)))\n"
        "print(err(lambda: collision.Mesh(d)))\n"
        "print(err(lambda: collision.Mesh()))\n"
        "print(err(lambda: c.hitTest('a', (0, 0, 1))))\n"
        "e = collision.Mesh.__new__(collision.Mesh, mesh.Mesh())\n"
        "ok('empty', e.hitTest((0, 0, 0), (1, 0, 0)) is False)\n",
        &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.find("BAD"), std::string::npos) << out;
    EXPECT_HAS(out, "ValueError: updateDynaset: the dynaset takes normals; the mesh has 0 for 3 vertices.\n");
    // set accepts 1e30 because it is finite. The transform scales it by 1e30 again, and 1e60
    // overflows a float to infinity; transform itself raises nothing, so updateDynaset is where
    // the bad position is caught.
    EXPECT_HAS(out, "ValueError: updateDynaset: the mesh is not valid: position 2 is (0, inf, 0).\n");
    EXPECT_HAS(out, "collision.Mesh(mesh.Mesh) -> Collision mesh object\n\nUse collision meshes for fast collision "
                    "detection queries.\n");
    // Faces count from 0, so a quad of two triangles has faces 0 and 1, and 2 is the first one
    // refused.
    EXPECT_HAS(out, "ValueError: getFaceNormal: face 2 of a mesh with 2 faces.\n");
    EXPECT_HAS(out, "TypeError: collision.Mesh expected a mesh.Mesh.\n");
    EXPECT_HAS(out, "TypeError: Mesh() takes exactly 1 argument (0 given)\n");
}

TEST_F(MeshModuleTest, LoftsFromAStartScript) {
    int code = -1;
    // The swept surface stays strictly inside its control points: z within 0 to 3, and x reaching
    // between 0.5 and 1. The collision ray starts on the tube's axis and must hit the wall from
    // inside. The fins go into the same mesh, and an extent above 4, wider than the control points
    // of the shape, shows they were added.
    const std::string out = Run(
        "import loft, mesh, collision, gr\n"
        "shape = [(1, 0, 0), (0, 1, 0), (-1, 0, 0), (0, -1, 0)]\n"
        "path = [(0, 0, 0), (0, 0, 1), (0, 0, 2), (0, 0, 3)]\n"
        "l = loft.createLoft(shape, path, [])\n"
        "ok('type', type(l).__name__ == 'Loft' and l.tessellate(8, 6) is None)\n"
        "m = mesh.Mesh()\n"
        "ok('append', l.appendMesh(m) is None)\n"
        "lo, hi = m.getBounds()\n"
        "ok('appended', lo.z > 0 and hi.z < 3 and hi.x < 1 and hi.x > 0.5)\n"
        "c = l.buildCollision()\n"
        "ok('collision', isinstance(c, collision.Mesh) and c.hitTest((0, 0, 1.5), (1, 0, 0)))\n"
        "l.tessellateFins(4, 3)\n"
        "l.appendMesh(m)\n"
        "lo, hi = m.getBounds()\n"
        "ok('fins appended', max(hi.x - lo.x, hi.y - lo.y) > 4)\n"
        "print(loft.createLoft.__doc__)\n"
        "print(loft.Loft.__doc__.split('\\n\\n', 1)[1])\n"
        "print(err(lambda: loft.createLoft(tuple(shape), path, [])))\n"
        "print(err(lambda: loft.createLoft(shape, path, ['x'])))\n"
        "print(err(lambda: loft.createLoft([(0, 0, 0), (1, 1, 1, 1)], path, [])))\n"
        "print(err(lambda: l.appendMesh(gr.Dynaset(gr.FVF_POSITION))))\n"
        "print(err(lambda: l.buildModel(1)))\n"
        "print(err(lambda: l.buildSkinnedModel(None)))\n"
        "print(err(lambda: l.tessellate(1, 5)))\n"
        "print(err(lambda: l.tessellate(300, 300)))\n"
        "print(err(lambda: l.tessellateFins(-1, 5)))\n"
        "e = loft.Loft(1, 2)\n"
        "print(err(lambda: e.tessellate(4, 4)))\n"
        "ok('empty collision', e.buildCollision().hitTest((0, 0, 0), (1, 0, 0)) is False)\n",
        &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.find("BAD"), std::string::npos) << out;
    EXPECT_HAS(out, "createLoft(shapeCurve, pathCurve, radiusCurve) -> loft.Loft\n\nCreate a loft object.\n");
    EXPECT_HAS(out, "Loft object\n");
    // The curve itself must be a list; a tuple of the same points is refused, although each point
    // may be a tuple.
    EXPECT_HAS(out, "TypeError: createLoft expected a list.\n");
    EXPECT_HAS(out, "TypeError: createLoft() argument 'radiusCurve[0]': must be real number, not str\n");
    EXPECT_HAS(out, "TypeError: createLoft() argument 'shapeCurve[1]': expected 3 numbers (a tuple of 3, a "
                    "core.float3 or one number), not a tuple of 4\n");
    EXPECT_HAS(out, "TypeError: appendMesh expected a gr.Mesh.\n");
    EXPECT_HAS(out, "TypeError: Expected a gr.Material.\n");
    EXPECT_HAS(out, "ValueError: tessellate: subdivisions must be at least 2 each (1, 5 given).\n");
    // 300 x 300 gives 90000 vertices, above the 65536 that 16-bit indices can address.
    EXPECT_HAS(out, "ValueError: tessellate: 90000 vertices; 16-bit indices address at most 65536.\n");
    EXPECT_HAS(out, "OverflowError");
    // loft.Loft(1, 2) constructs a loft without points. The 4 x 4 request passes the minimum of 2
    // subdivisions, so the error is about the points; building a collision mesh from the same loft
    // still works and hits nothing.
    EXPECT_HAS(out, "ValueError: tessellate: a loft needs at least 2 shape and 2 path points (it has 0 and 0).\n");
}

}  // namespace
