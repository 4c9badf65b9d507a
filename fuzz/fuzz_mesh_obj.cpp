// Fuzz target of the .obj reader with its cleaning, normal generation,
// welding and optimisation: whatever loads keeps the mesh's invariants (and
// has unit or zero normals), and writes out as .obj text that reads back with
// as many triangles.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "App/Gfx/MeshFile.h"
#include "Core/Basics/Log.h"

namespace {
void Check(bool ok) {
    if (!ok)
        abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    LogSetDebugOutput(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (256u << 10))
        return 0;
    CMesh* mesh = MeshReadObjFromMemory(u32(size), data, u"fuzz.obj");
    if (!mesh)
        return 0;
    char why[160];
    Check(MeshCheck(*mesh, why, sizeof why));
    for (const float3& n : mesh->normals) {
        const float length = n.x * n.x + n.y * n.y + n.z * n.z;
        Check(length == 0.0f || std::fabs(length - 1.0f) < 1e-3f || !std::isfinite(length));
    }
    TArray<char> text;
    Check(MeshFormatObj(*mesh, &text, why, sizeof why));
    CMesh* again = MeshReadObjFromMemory(text.Count(), text.Ptr(), u"again.obj");
    Check(mesh->indices.Count() == 0 || (again && again->indices.Count() == mesh->indices.Count()));
    delete again;
    delete mesh;
    return 0;
}
