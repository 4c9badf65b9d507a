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

// What the 2D and the cube file records share: the key with its own copy of
// the name, the last pump tick that tried it, the open handle and the links
// of its cache.
class CIGrTextureFileBase : public CIGrTexture2dKeyBase {
public:
    CIGrTextureFileBase(const wchar* name, u32 loadFlags, u32 tick);
    ~CIGrTextureFileBase() override;  // closes the handle, leaves the pending list, frees the name

    bool IsPending() const { return m_pendingLink.IsLinked(); }
    // Logs the message (one %s: the display name) at Error severity, closes
    // the handle and leaves the pending list: the record is not looked at
    // again.
    void LogLoadError(const wchar* format, bool throttled);
    // Once the content is in (at once with block): locks it, adds its bytes
    // to bytesRead, hands it to decode (content or null when empty, bytes),
    // then closes the handle and leaves the pending list. False while the
    // read still runs.
    template <class F>
    bool TakeContent(bool block, u32* bytesRead, F decode) {
        if (!block && !FileIsReady(m_handle))
            return false;
        u32 count = 0;
        const void* content = FileLock(m_handle, &count);
        if (bytesRead)
            *bytesRead += count;
        decode(count ? content : nullptr, count);
        FileUnlock(m_handle, content);
        HandleClose(m_handle);
        m_handle = nullptr;
        m_pendingLink.Unlink();
        return true;
    }

    u32       m_lastTry;
    bool      m_inHash = false;
    HFile     m_handle = nullptr;
    CHashLink m_hashLink;
    TLink<CIGrTextureFileBase> m_pendingLink;
};

// The cache of one kind of file record: records by key, the pending list and
// the pump tick.
template <class TFile>
class TGrTextureFileCache {
public:
    TGrTextureFileCache() { Ready(); }
    void Ready() {
        if (!m_initialised) {
            m_hash.Init(LIST_LINK_OFFSET(TFile, m_hashLink), 8);
            m_initialised = true;
        }
    }
    void Destroy() {
        m_hash.Destroy();
        m_initialised = false;
    }
    // One pump tick: every pending file tried at most once per
    // GR_TEXTURE_PUMP_RETRY_TICKS ticks, decoding stopped for the tick once
    // GR_TEXTURE_PUMP_BYTES of file content were decoded.
    void Pump() {
        ++m_tick;
        u32 bytes = 0;
        while (TFile* file = m_pending.Head()) {
            if (m_tick - file->m_lastTry < GR_TEXTURE_PUMP_RETRY_TICKS)
                break;
            file->m_lastTry = m_tick;
            m_pending.LinkTail(file);
            // A disk file that has gone since it was first opened gets the
            // placeholder and leaves the list (Load reports it).
            file->Load(false, &bytes);
            if (bytes >= GR_TEXTURE_PUMP_BYTES)
                break;
        }
    }
    u32 PendingCount() const {
        u32 n = 0;
        for (TFile* f = m_pending.Head(); f; f = m_pending.Next(f))
            ++n;
        return n;
    }

    THash<TFile, CIGrTexture2dKeyBase> m_hash;
    TList<TFile> m_pending{LIST_LINK_OFFSET(TFile, m_pendingLink)};
    u32 m_tick = 0;

private:
    bool m_initialised = false;
};

class CIGrTexture2dFile : public CIGrTextureFileBase {
public:
    CIGrTexture2dFile(const wchar* name, u32 loadFlags, CIGrTexture2dData* data);
    ~CIGrTexture2dFile() override;

    // One loading step; false only when a disk file cannot be opened.
    bool Load(bool block, u32* bytesRead);

    bool               m_needsLowResolution = false;
    CIGrTexture2dData* m_data;

private:
    void ReportError(const wchar* format);
};

HGrTexture GrTextureCreateFromFile(const wchar* fileName, u32 flags);
HGrTexture GrTextureCreateFromArchive(u32 fileId, u32 flags);

void IGrTexture2dFileCacheInit();
// Logs one line per file still in the cache and frees the tables; returns
// the number of leaked files.
u32  IGrTexture2dFileCacheDestroy();
u32  IGrTexture2dGetPendingCount();
u32  IGrTexture2dGetPumpTick();

// The name used in messages: the file id of an archive entry, else the path.
void IGrTextureGetDisplayName(const wchar* path, wchar* out, u32 outChars);
