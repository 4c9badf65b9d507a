// Compiled materials in memory (shader data) and the material files they are
// read from. Every material made from one path shares one shader data and
// one read; reads start when the material is made, advance once per frame
// (IGrMaterialPumpFrame) and complete, blocking, when the data is needed
// earlier. Everything here belongs to the thread that drives the device.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Collections/Hash.h"
#include "Core/Collections/List.h"
#include "Services/File/File.h"
#include "Services/Handle/Handle.h"

class IPackFile;
class CIGrMaterialFile;

class CIGrShaderData : public CRefObject {
public:
    CIGrShaderData() = default;
    ~CIGrShaderData() override;

    // Copies the bytes and opens them as a material pack file when they are one.
    void Open(u32 byteCount, const void* bytes);
    // Finishes a read in flight, blocking.
    void Complete();
    // The chunk locked at the version (older chunks upgraded), or null.
    const void* GetChunk(u32 tag, u32 version, u32* bytes = nullptr);
    u32  GetTextureMask(u32 technique);
    void SetTextureMasks(const u32 masks[4]);
    void SetFile(CIGrMaterialFile* file);

    struct Key {
        u32 count;
        const byte* bytes;
        u32  GetHash() const;
        bool operator==(const Key& other) const;
    };
    const Key& GetKey() const { return m_key; }

    TArray<byte>      m_bytes;
    CIGrMaterialFile* m_file = nullptr;
    IPackFile*        m_packFile = nullptr;
    u32               m_textureMask[4] = {};
    Key               m_key = {0, nullptr};
    CHashLink         m_link;
    bool              m_cached = false;
};

// Shared by content (no reference added).
CIGrShaderData* IGrShaderDataCreateFromBytes(u32 byteCount, const void* data);
void IGrShaderDataCacheDestroy();

class CIGrMaterialFile {
public:
    // Enters the table and the pending list.
    CIGrMaterialFile(const wchar* path, CIGrShaderData* data);
    ~CIGrMaterialFile();

    // Starts or advances the read; false only when a disk file does not exist.
    bool Load(bool block);
    bool IsPending() const { return m_pendingLink.IsLinked(); }

    struct Key {
        const wchar* path;
        u32 chars;
        u32  GetHash() const;
        bool operator==(const Key& other) const;
    };
    const Key& GetKey() const { return m_key; }

    TArray<wchar>    m_path;  // terminated
    Key              m_key;
    HFile            m_fileHandle = nullptr;
    CIGrShaderData*  m_data;
    CHashLink        m_hashLink;
    TLink<CIGrMaterialFile> m_pendingLink;
};

// The record of a path (exact comparison), or null.
CIGrMaterialFile* IGrMaterialFileFind(const wchar* path);
// Advances every pending read without blocking (end of frame).
void IGrMaterialPumpFrame();
u32  IGrMaterialFilePendingCount();
// The bytes of a material file delivered from the archive store for the
// record of the file id's path (read no further); an unknown id is logged.
void IGrMaterialFillDeferred(u32 fileId, u32 byteCount, const void* bytes);
// At exit: logs every record still alive (its materials were never closed)
// and returns their number.
u32  IGrMaterialFileLeakReport();
// The form of a path for messages.
void IGrMaterialGetDisplayName(const wchar* path, wchar* out, u32 outChars);
