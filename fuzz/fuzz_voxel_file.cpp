// Fuzz target of the .voxel reader (plain pack images and compressed ones):
// whatever loads has as many cells as its dims say, and writes again in
// both forms that read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "App/Gfx/VoxelFile.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return FuzzQuietInit(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    VoxelDims dims;
    u8* voxels = VoxelLoadFromMemory(u32(size), data, &dims, u"fuzz.voxel");
    if (!voxels) {
        FuzzCheck(dims.x == 0 && dims.y == 0 && dims.z == 0);
        return 0;
    }
    const u64 cells = VoxelCellCount(dims);
    FuzzCheck(cells > 0 && cells <= VOXEL_FILE_MAX_CELLS);
    for (bool compressed : {false, true}) {
        TArray<byte> file;
        FuzzCheck(VoxelFormat(dims, voxels, compressed, &file));
        VoxelDims again;
        u8* back = VoxelLoadFromMemory(file.Count(), file.Ptr(), &again, u"again.voxel");
        FuzzCheck(back && again.x == dims.x && again.y == dims.y && again.z == dims.z);
        FuzzCheck(!std::memcmp(back, voxels, size_t(cells)));
        VoxelFree(back);
    }
    VoxelFree(voxels);
    return 0;
}
