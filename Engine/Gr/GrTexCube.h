// Cube textures: six square faces, each with its own mip chain. They cannot
// be modified and keep their CPU copy for their whole life. Created from six
// faces of pixels or opened by file name (DDS cube maps) through a file cache
// of their own that works like the 2D one.
#pragma once

#include "Core/Collections/Hash.h"
#include "Engine/Gr/GrTex.h"
#include "Engine/Gr/GrTexFile.h"
#include "Engine/Gr/Img/ImgMem.h"

class CIGrTextureCubeFile;

class CIGrTextureCubeData : public CIGrTextureData {
public:
    explicit CIGrTextureCubeData(u32 flags);
    ~CIGrTextureCubeData() override;

    void DiscardBits() override {}
    void Flush() override {}
    void GetInfo(u32 dims[2], u32* levelCount, u32* flags) override;
    u32  GetFlags() override { return m_flags; }
    u32  GetFormat() override;
    u32  GetType() override { return DDI_TEXTURE_CUBE; }
    bool IsReady() override { return m_ready; }

    static const wchar* CheckDimsError(Coord2u dims);
    void SetBits(ImgMemCubeBlock bits, EGrFormat format, Coord2u dims, u32 providedLevels, u32 requestedLevels,
                 bool transfer, bool* transferRejected);
    void SetPlaceholder();

    ImgMemCubeBlock      m_bits = nullptr;
    Coord2u              m_dims = {0, 0};
    u8                   m_faceMask = 0xff;
    CIGrTextureCubeFile* m_file = nullptr;
    u32                  m_flags;
    u32                  m_format = GR_FORMATS;
    u32                  m_levels = 0;
    bool                 m_ready = false;
    bool                 m_releasePending = false;
    bool                 m_valid = true;

    static u32 s_textureCubeCount;
};

class CIGrTextureCubeFile : public CIGrTextureFileBase {
public:
    CIGrTextureCubeFile(const wchar* name, u32 loadFlags, CIGrTextureCubeData* data);
    ~CIGrTextureCubeFile() override;
    bool Load(bool block, u32* bytesRead);

    CIGrTextureCubeData* m_data;

private:
    void ReportError(const wchar* format);
};

HGrTextureCube GrTextureCubeCreate(ImgMemCubeBlock bits, EGrFormat format, Coord2u dims, u32 levels, u32 flags);
HGrTextureCube GrTextureCubeCreateFromFile(const wchar* fileName, u32 flags);
// A cube texture from stream 0 of an entry of the default archive, shared
// with every other open of that entry and read as a file of that name is
// (always with its mip levels).
HGrTextureCube GrTextureCubeCreateFromArchive(u32 fileId, u32 flags);
ImgMemCubeBlock GrTextureCubeUpdate(HGrTextureCube handle, ImgMemCubeBlock bits, EGrFormat format, Coord2u dims,
                                    u32 levels, u32 faceMask);

void DdiTextureCubeBlt(u32 textureId, u32 face, void* bits, u32 format, u32 pitch, u32 level);
void IGrTextureCubePumpFrame();
void IGrTextureCubePumpPending();
u32  IGrTextureCubeFileCacheDestroy();
u32  IGrTextureCubeGetPendingCount();
