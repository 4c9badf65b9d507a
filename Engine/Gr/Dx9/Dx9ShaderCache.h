// The shader cache of one device: every programmable shader the back end
// creates on it.
//
// Two kinds of request:
// - shader data from material files (a compiled vertex or pixel shader with
//   its constant table), registered by content, shared between identical
//   registrations, reference counted and named by a small id;
// - vertex shaders for draws, generated from a 14-word key
//   (IDxShaderGenGenerate) or created from registered vertex shader data.
// Each shader comes with its constant bindings. A generated shader that the
// device refuses is built again with fewer lights, then without haze; the
// entry keeps what the last attempt gave (possibly no shader), and later
// requests with the same key get it without a new attempt.
//
// The cache runs on the back end's command thread only and takes no locks.
//
//   IDx9::IDxShaderCache* cache = IDxShaderCacheCreate(device);
//   const TArray<DxConstBinding>* bindings;
//   ID9VertexShader* vs = IDxShaderCacheGetVertexShader(cache, &bindings, -1, genFlags, fvf, n, texGen, bones);
//   ...
//   IDxShaderCacheDestroy(cache);
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Collections/Hash.h"
#include "Core/Collections/List.h"
#include "Engine/Gr/Dx9/Dx9ShaderConst.h"
#include "Engine/Gr/Dx9/Dx9ShaderGen.h"
#include "Port/D3d9/D3d9.h"
#include "Services/Handle/Handle.h"

// The key of a vertex shader: generator flags, vertex format code, the id of
// registered vertex shader data (-1 for a generated shader), and the
// texture-coordinate generation words (only the first texGenCount count).
constexpr u32 DX_VS_GENERATED = 0xFFFFFFFFu;  // vertexShaderId of a generated shader

struct DxVertexShaderKey {
    u32 genFlags;
    u32 fvf;
    u32 vertexShaderId;
    u32 texGenCount;
    u32 texGen[DX_VS_TEXGEN_MAX];

    u32 GetHash() const {
        u32 h = genFlags ^ fvf ^ vertexShaderId;
        for (u32 i = 0; i < texGenCount; ++i)
            h ^= texGen[i];
        return h;
    }
    bool operator==(const DxVertexShaderKey& other) const {
        if (genFlags != other.genFlags || fvf != other.fvf || vertexShaderId != other.vertexShaderId ||
            texGenCount != other.texGenCount)
            return false;
        for (u32 i = 0; i < texGenCount; ++i)
            if (texGen[i] != other.texGen[i])
                return false;
        return true;
    }
};
static_assert(sizeof(DxVertexShaderKey) == 14 * 4, "14 words");

// A shader record from a material file (the shader data of a pass).
struct DxShaderRecord {
    u32 tokenCount;             // bytecode tokens (never 0)
    const u32* tokens;
    u32 constRegisterCount;     // constant table rows
    const u32* constRegisters;  // per row: first register in bits 0-15, count in bits 16-31
    u32 constTokenCount;        // equal to constRegisterCount
    const u32* constTokens;     // per row: the constant's token
};

namespace IDx9 {

class IDxShaderCache {
public:
    // The content of registered shader data, the key of its table.
    class DxShaderDataKey : public CRefObject {
    public:
        u32 tokenCount = 0;
        const u32* tokens = nullptr;
        u32 constRegisterCount = 0;
        const u32* constRegisters = nullptr;
        u32 constTokenCount = 0;
        const u32* constTokens = nullptr;

        u32 GetHash() const;
        bool operator==(const DxShaderDataKey& other) const;
    };

    class DxVertexShaderEntry;

    class DxShaderData : public DxShaderDataKey {
    public:
        u32 id = 0;
        u32 isPixelShader = 0;
        TArray<u32> shaderData;  // constRegisters, constTokens, tokens
        CHashLink m_tableLink;
        IDxShaderCache* m_cache = nullptr;
    };

    class DxVertexShaderData : public DxShaderData {
    public:
        DxVertexShaderData();
        ~DxVertexShaderData() override;
        TList<DxVertexShaderEntry> m_entries;  // the entries made from it
    };

    class DxPixelShaderData : public DxShaderData {
    public:
        ~DxPixelShaderData() override;
        TArray<DxConstBinding> bindings;
        ID9PixelShader* pixelShader = nullptr;
    };

    class DxVertexShaderEntry : public DxVertexShaderKey {
    public:
        ~DxVertexShaderEntry();
        TArray<DxConstBinding> bindings;
        ID9VertexShader* vertexShader = nullptr;
        TLink<DxVertexShaderEntry> m_dataLink;
        CHashLink m_tableLink;
        IDxShaderCache* m_cache = nullptr;
    };

    explicit IDxShaderCache(ID9Device* device);
    ~IDxShaderCache();

    u32 AddShaderData(const DxShaderRecord* shader);
    void ReleaseShaderData(u32 id);
    ID9PixelShader* GetPixelShader(const TArray<DxConstBinding>** bindings, u32 pixelShaderId);
    ID9VertexShader* GetVertexShader(const TArray<DxConstBinding>** bindings, u32 vertexShaderId, u32 genFlags,
                                     u32 fvf, u32 texGenCount, const u32* texGen, u32 boneCount);

    // Counters for tests and measures: vertex-shader creation attempts and
    // the entries made.
    u32 VertexShaderAttempts() const { return m_attempts; }
    u32 VertexShaderEntryCount() const;
    u32 ShaderDataCount() const;

private:
    static void BindDataConstants(const DxShaderDataKey& shader, TArray<DxConstBinding>* bindings);

    TArray<u32> m_tokens;  // generator output, reused
    ID9Device* m_device;   // not owned
    THash<DxVertexShaderEntry, DxVertexShaderKey> m_vertexShaders;
    TArray<DxShaderData*> m_shaderData;
    TArray<u32> m_freeIds;
    THash<DxPixelShaderData, DxShaderDataKey> m_pixelShaderData;
    THash<DxVertexShaderData, DxShaderDataKey> m_vertexShaderData;
    u32 m_attempts = 0;
};

}  // namespace IDx9

IDx9::IDxShaderCache* IDxShaderCacheCreate(ID9Device* device);
void IDxShaderCacheDestroy(IDx9::IDxShaderCache* cache);
u32 IDxShaderCacheAddShaderData(IDx9::IDxShaderCache* cache, const DxShaderRecord* shader);
void IDxShaderCacheReleaseShaderData(IDx9::IDxShaderCache* cache, u32 id);
// The pixel shader of registered pixel shader data, created on first use;
// null (with an Error message) when the device refuses it.
ID9PixelShader* IDxShaderCacheGetPixelShader(IDx9::IDxShaderCache* cache, const TArray<DxConstBinding>** bindings,
                                             u32 pixelShaderId);
// The vertex shader of a draw: generated for vertexShaderId -1, else made
// from registered vertex shader data (genFlags, fvf and texGen then unread).
// Null when every attempt failed. The bindings belong to the cache.
ID9VertexShader* IDxShaderCacheGetVertexShader(IDx9::IDxShaderCache* cache, const TArray<DxConstBinding>** bindings,
                                               u32 vertexShaderId, u32 genFlags, u32 fvf, u32 texGenCount,
                                               const u32* texGen, u32 boneCount);
