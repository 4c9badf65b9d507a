// Fuzz target of the .mesh reader (plain pack images and compressed ones):
// whatever loads keeps the mesh's invariants, writes again as .mesh that
// reads back equal, and writes as .3ds chunks whose lengths nest exactly and
// as .obj text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "App/Gfx/MeshFile.h"
#include "Core/Basics/Log.h"

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

// Every chunk inside its parent, the children filling it exactly where the
// chunk holds only children.
void CheckChunks(const byte* data, u32 start, u32 end) {
    u32 at = start;
    while (at < end) {
        Check(end - at >= 6);
        u16 id;
        u32 length;
        std::memcpy(&id, data + at, 2);
        std::memcpy(&length, data + at + 2, 4);
        Check(length >= 6 && length <= end - at);
        if (id == 0x4D4D || id == 0x3D3D || id == 0x4100)
            CheckChunks(data, at + 6, at + length);
        else if (id == 0x4000)
            CheckChunks(data, at + 6 + 7, at + length);
        at += length;
    }
    Check(at == end);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    LogSetDebugOutput(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    CMesh* mesh = MeshLoadFromMemory(u32(size), data, u"fuzz.mesh");
    if (!mesh)
        return 0;
    char why[160];
    Check(MeshCheck(*mesh, why, sizeof why));
    TArray<byte> bytes;
    Check(MeshFormatMeshFile(*mesh, &bytes, why, sizeof why));
    CMesh* again = MeshLoadFromMemory(bytes.Count(), bytes.Ptr());
    Check(again && again->vertexFormat == mesh->vertexFormat && again->positions.Count() == mesh->positions.Count() &&
          again->indices.Count() == mesh->indices.Count());
    Check(!mesh->positions.Count() ||
          !std::memcmp(again->positions.Ptr(), mesh->positions.Ptr(), 12 * mesh->positions.Count()));
    Check(!mesh->indices.Count() || !std::memcmp(again->indices.Ptr(), mesh->indices.Ptr(), 2 * mesh->indices.Count()));
    delete again;
    if (MeshFormat3ds(*mesh, &bytes, why, sizeof why))
        CheckChunks(bytes.Ptr(), 0, bytes.Count());
    TArray<char> text;
    Check(MeshFormatObj(*mesh, &text, why, sizeof why));
    delete mesh;
    return 0;
}
