/*
 * Turns a voxel field into the bytes of a pack file and back. Saving checks the extension, builds
 * the whole content in memory with VoxelFormat and only then hands it to the file layer. Loading
 * reads the whole file, unwraps it, opens the pack over the result and copies the cells into a
 * buffer that the caller owns. Both directions describe the record with the same field table.
 */
#include "App/Gfx/VoxelFile.h"

#include <cstring>

#include "App/Gfx/PackImage.h"
#include "App/Gfx/Package.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Services/File/File.h"
#include "Services/Packfile/Packfile.h"

namespace {

// The record of the 'VOXL' chunk.
struct VoxelFileData {
    u32 dims[3];
    PackArray<u8> voxels;
};

// Tells the pack code how to store and read VoxelFileData, so a field changed in the struct must
// change here too.
const PackTypeDef g_voxelFileData[] = {
    PACK_FIELD(VoxelFileData, dims, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, 3),
    PACK_FIELD(VoxelFileData, voxels, PACK_TYPE_ARRAY, g_packTypeByte, 0),
    PACK_END(VoxelFileData, "VoxelFileData", 20),
};

bool IsVoxelPath(const wchar* path) {
    const wchar* ext = PathGetExt(path);
    return ext && !StrCmpI(ext, u".voxel");
}

}  // namespace

bool VoxelFormat(const VoxelDims& dims, const u8* voxels, bool allowCompressed, TArray<byte>* out) {
    const u64 cells = VoxelCellCount(dims);
    // A field of 512 x 256 x 256 has 33554432 cells, exactly the limit, and passes; a count of 0
    // is refused too.
    if (!cells || cells > VOXEL_FILE_MAX_CELLS)
        return false;
    VoxelFileData record{};
    record.dims[0] = dims.x;
    record.dims[1] = dims.y;
    record.dims[2] = dims.z;
    // The record borrows the caller's cells instead of copying them. The limit checked above keeps
    // the narrowing to u32 exact.
    record.voxels = {u32(cells), const_cast<u8*>(voxels)};
    IPackFile* pack = PackFileCreate(VOXEL_FILE_TYPE);
    pack->SetChunk(VOXEL_FILE_TYPE, 0, g_voxelFileData, &record);
    TArray<byte> image;
    pack->Serialize(&image);
    pack->Release();
    if (allowCompressed)
        PackImageWrap(image, out);
    else
        out->Assign(image.Ptr(), image.Count());
    return true;
}

bool VoxelSave(const wchar* path, const VoxelDims& dims, const u8* voxels) {
    if (!IsVoxelPath(path)) {
        LogPrintf(LOG_ERROR, u"Couldn't write '%s': a voxel field is saved as a .voxel file.", path);
        return false;
    }
    // The content is complete before the file is touched, so a refused field leaves an existing
    // file as it was.
    TArray<byte> content;
    if (!VoxelFormat(dims, voxels, true, &content)) {
        LogPrintf(LOG_ERROR, u"Couldn't write '%s': a voxel file holds at most %u cells.", path,
                  u32(VOXEL_FILE_MAX_CELLS));
        return false;
    }
    bool opened = false;
    if (!FileSave(path, content.Ptr(), content.Count(), &opened)) {
        // A file that did open has said that the save failed after that.
        if (!opened)
            LogPrintf(LOG_ERROR, u"Couldn't not open '%s' for writing.", path);
        return false;
    }
    return true;
}

u8* VoxelLoadFromMemory(u32 bytes, const void* data, VoxelDims* dims, const wchar* name) {
    *dims = {0, 0, 0};
    // After the unwrap, data may point into this array, so it has to live as long as the pack
    // opened over that data.
    TArray<byte> plain;
    const char* why = nullptr;
    if (!PackImageUnwrap(VOXEL_FILE_TYPE, bytes, data, &plain, &data, &bytes, &why)) {
        LogPrintf(LOG_ERROR, u"'%s': not a voxel file (%S)", name, why);
        return nullptr;
    }
    IPackFile* pack = PackFileOpenMemory(PACKFILE_CREATE_READ_ONLY, bytes, data);
    if (!pack) {
        LogPrintf(LOG_ERROR, u"'%s': the pack file is damaged", name);
        return nullptr;
    }
    u32 recordBytes = 0;
    const auto* record =
        static_cast<const VoxelFileData*>(pack->LockChunk(VOXEL_FILE_TYPE, 0, g_voxelFileData, &recordBytes));
    u8* voxels = nullptr;
    if (!record) {
        LogPrintf(LOG_ERROR, u"'%s': not a voxel file (no readable 'VOXL' chunk of version 0)", name);
    } else {
        const VoxelDims found = {record->dims[0], record->dims[1], record->dims[2]};
        const u64 cells = VoxelCellCount(found);
        // The stored count must match the dimensions before anything is copied: 4 x 4 x 4 with 60
        // stored cells is refused, since the copy below would read 64.
        if (!cells || cells != record->voxels.count) {
            LogPrintf(LOG_ERROR, u"'%s': not a voxel file (%u x %u x %u cells, but %u stored)", name, found.x,
                      found.y, found.z, record->voxels.count);
        } else {
            voxels = VoxelAlloc(found);
            std::memcpy(voxels, record->voxels.data, cells);
            *dims = found;
        }
        // The record is used only while the chunk is locked, so the cells are copied out before
        // this.
        pack->UnlockChunk(VOXEL_FILE_TYPE);
    }
    pack->Release();
    return voxels;
}

u8* VoxelLoad(const wchar* path, VoxelDims* dims) {
    *dims = {0, 0, 0};
    // A wrong extension gives null without a log line here, unlike in VoxelSave.
    if (!IsVoxelPath(path))
        return nullptr;
    TArray<u8> content;
    if (!PackageReadDiskFile(path, &content))
        return nullptr;
    return VoxelLoadFromMemory(content.Count(), content.Ptr(), dims, path);
}
