// Texture files: 2D textures opened by name share one data object per (name,
// load flags) through a file cache. Opening starts an asynchronous read
// through the file layer (disk files and archive entries); the end-of-frame
// pump decodes what has arrived, spread over frames, and a texture that needs
// its pixels at once finishes its read then.
#pragma once

#include "Core/Collections/Hash.h"
#include "Engine/Gr/GrTex2d.h"
#include "Services/File/File.h"

// Load flags: derived from the texture flags when a file is opened.
constexpr u32 GR_TEXTURE_LOAD_LOW_RESOLUTION = 0x1;
constexpr u32 GR_TEXTURE_LOAD_MIPMAPS        = 0x2;

// Decoding stops for the frame once this much file content was decoded; a
// file is looked at no more than once per this many pump ticks.
constexpr u32 GR_TEXTURE_PUMP_BYTES = 65536;
constexpr u32 GR_TEXTURE_PUMP_RETRY_TICKS = 10;

u32 IGrTextureGetLoadFlags(u32 textureFlags);

// A cache key: a name and load flags. Names compare ignoring the case of
// ASCII letters, and hash the same way.
class CIGrTexture2dKeyBase {
public:
    CIGrTexture2dKeyBase(const wchar* name, u32 loadFlags) : m_name(name), m_loadFlags(loadFlags) {}
    virtual ~CIGrTexture2dKeyBase() = default;
    u32 GetHash() const;
    bool operator==(const CIGrTexture2dKeyBase& other) const;

    const wchar* m_name;
    u32          m_loadFlags;
};

class CIGrTexture2dFile : public CIGrTexture2dKeyBase {
public:
    CIGrTexture2dFile(const wchar* name, u32 loadFlags, CIGrTexture2dData* data);
    ~CIGrTexture2dFile() override;

    // One loading step; false only when a disk file cannot be opened.
    bool Load(bool block, u32* bytesRead);
    bool IsPending() const { return m_pendingLink.IsLinked(); }

    u32                m_lastTry;
    bool               m_needsLowResolution = false;
    bool               m_inHash = false;
    CIGrTexture2dData* m_data;
    HFile              m_handle = nullptr;
    CHashLink          m_hashLink;
    TLink<CIGrTexture2dFile> m_pendingLink;

private:
    void ReportError(const wchar* format);
};

HGrTexture GrTextureCreateFromFile(const wchar* fileName, u32 flags);
HGrTexture GrTextureCreateFromArchive(u32 fileId, u32 flags);

void IGrTexture2dFileCacheInit();
// Logs one line per file still in the cache and frees the tables; returns
// the number of leaked files.
u32  IGrTexture2dFileCacheDestroy();
void IGrTexture2dPumpPending();
void IGrTexture2dFileDelete(CIGrTexture2dFile* file);
u32  IGrTexture2dGetPendingCount();
u32  IGrTexture2dGetPumpTick();

// The name used in messages: the file id of an archive entry, else the path.
void IGrTextureGetDisplayName(const wchar* path, wchar* out, u32 outChars);
