// The shader cache: shader data shared by content under small ids, pixel
// shaders created on first use, and vertex shaders by key, generated with a
// fall-back to smaller shaders when the device refuses one.
#include "Engine/Gr/Dx9/Dx9ShaderCache.h"

#include <algorithm>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"

namespace IDx9 {

namespace {

// HashBytes continued from a running state over the next bytes.
u32 HashMore(u32 h, const void* data, u32 bytes) {
    // Each step mixes one byte in through the table, so the state after one array can start the
    // next, and the result is the hash of the arrays laid end to end.
    const u8* p = static_cast<const u8*>(data);
    for (u32 i = 0; i < bytes; ++i)
        h = h + (g_hashByteTable[h >> 24] ^ g_hashByteTable[p[i]] ^ (h >> 6));
    return h;
}

constexpr u32 HASH_START = 0x325d1eae;  // HashBytes' starting state

}  // namespace

// ---------------------------------------------------------------------------
// Shader data

u32 IDxShaderCache::DxShaderDataKey::GetHash() const {
    // The three arrays are hashed as one run of bytes, without their counts. Two records that
    // split the same words differently get the same hash, and operator== tells them apart by
    // comparing the counts.
    u32 h = HashMore(HASH_START, tokens, tokenCount * 4);
    h = HashMore(h, constRegisters, constRegisterCount * 4);
    return HashMore(h, constTokens, constTokenCount * 4);
}

bool IDxShaderCache::DxShaderDataKey::operator==(const DxShaderDataKey& other) const {
    // The counts come first, so MemCmp only runs over arrays of equal length. The two constant
    // arrays may be null when their count is 0, which is why only they are guarded; AddShaderData
    // asserts that there is at least one token.
    return tokenCount == other.tokenCount && constRegisterCount == other.constRegisterCount &&
           constTokenCount == other.constTokenCount &&
           MemCmp(tokens, other.tokens, tokenCount * 4) == 0 &&
           (!constRegisterCount || MemCmp(constRegisters, other.constRegisters, constRegisterCount * 4) == 0) &&
           (!constTokenCount || MemCmp(constTokens, other.constTokens, constTokenCount * 4) == 0);
}

IDxShaderCache::DxVertexShaderData::DxVertexShaderData() {
    // The list runs through m_dataLink while the cache's table uses m_tableLink, so an entry can
    // be in both at once.
    m_entries.SetLinkOffset(LIST_LINK_OFFSET(DxVertexShaderEntry, m_dataLink));
}

IDxShaderCache::DxVertexShaderData::~DxVertexShaderData() {
    // The entries are destroyed by the release of the last reference; here
    // they are only unlinked.
    m_entries.UnlinkAll();
    if (m_tableLink.m_fullLink.IsLinked())
        m_cache->m_vertexShaderData.Remove(this);
}

IDxShaderCache::DxPixelShaderData::~DxPixelShaderData() {
    if (pixelShader)
        pixelShader->Release();
    if (m_tableLink.m_fullLink.IsLinked())
        m_cache->m_pixelShaderData.Remove(this);
}

IDxShaderCache::DxVertexShaderEntry::~DxVertexShaderEntry() {
    if (vertexShader)
        vertexShader->Release();
    // An entry leaves both its data's list and the table when it dies. The loops that delete
    // Head() until it is null depend on this to move on and to end.
    m_dataLink.Unlink();
    if (m_tableLink.m_fullLink.IsLinked())
        m_cache->m_vertexShaders.Remove(this);
}

IDxShaderCache::IDxShaderCache(ID9Device* device) : m_device(device) {
    m_vertexShaders.Init(LIST_LINK_OFFSET(DxVertexShaderEntry, m_tableLink), 8);
    m_pixelShaderData.Init(LIST_LINK_OFFSET(DxPixelShaderData, m_tableLink), 8);
    m_vertexShaderData.Init(LIST_LINK_OFFSET(DxVertexShaderData, m_tableLink), 8);
}

IDxShaderCache::~IDxShaderCache() {
    // Entries go before the vertex shader data, whose destructor would only unlink them. Each
    // delete takes the object out of its table, so Head() returns a different one every time
    // round.
    while (DxVertexShaderEntry* entry = m_vertexShaders.Head())
        delete entry;
    while (DxPixelShaderData* data = m_pixelShaderData.Head())
        delete data;  // asserts "!m_refCount" while references remain
    while (DxVertexShaderData* data = m_vertexShaderData.Head())
        delete data;
}

u32 IDxShaderCache::VertexShaderEntryCount() const {
    u32 n = 0;
    for (DxVertexShaderEntry* e = m_vertexShaders.Head(); e; e = m_vertexShaders.Next(e))
        ++n;
    return n;
}

u32 IDxShaderCache::ShaderDataCount() const {
    u32 n = 0;
    // Released ids leave null slots behind, so the array's count can be larger than the number of
    // live shaders.
    for (DxShaderData* d : m_shaderData)
        n += d != nullptr;
    return n;
}

u32 IDxShaderCache::AddShaderData(const DxShaderRecord* shader) {
    ASSERTMSG(shader && shader->tokenCount, "shader && shader->tokenCount");
    // The lookup key borrows the caller's arrays; nothing is copied unless the content turns out
    // to be new.
    DxShaderDataKey key;
    key.tokenCount = shader->tokenCount;
    key.tokens = shader->tokens;
    key.constRegisterCount = shader->constRegisterCount;
    key.constRegisters = shader->constRegisters;
    key.constTokenCount = shader->constTokenCount;
    key.constTokens = shader->constTokens;
    // The high half of the version token gives the kind: 0xFFFF for pixel shaders, 0xFFFE for
    // vertex shaders. 0xFFFF0200 passes this test and 0xFFFE0200 does not.
    const bool pixel = shader->tokens[0] >= 0xFFFF0000u;
    DxShaderData* found = pixel ? static_cast<DxShaderData*>(m_pixelShaderData.Find(key))
                                : static_cast<DxShaderData*>(m_vertexShaderData.Find(key));
    // Equal content shares one id, and each call adds a reference, so every successful add needs
    // its own ReleaseShaderData.
    if (found) {
        found->AddRef();
        return found->id;
    }
    DxShaderData* data;
    if (pixel)
        data = new DxPixelShaderData;
    else
        data = new DxVertexShaderData;
    data->m_cache = this;
    data->isPixelShader = pixel;
    // One block holds the constant registers, then the constant tokens, then the bytecode. With 2
    // constants and 50 tokens it has 54 words, the constant tokens starting at word 2 and the
    // bytecode at word 4. The data's key fields then point into this copy, so the caller's record
    // need not outlive the call.
    const u32 words = ArrayAddCount(ArrayAddCount(shader->tokenCount, shader->constRegisterCount), shader->constTokenCount);
    data->shaderData.SetCount(words);
    u32* block = data->shaderData.Ptr();
    ArrayCopy(block, shader->constRegisters, shader->constRegisterCount);
    ArrayCopy(block + shader->constRegisterCount, shader->constTokens, shader->constTokenCount);
    ArrayCopy(block + shader->constRegisterCount + shader->constTokenCount, shader->tokens, shader->tokenCount);
    data->constRegisterCount = shader->constRegisterCount;
    data->constRegisters = block;
    data->constTokenCount = shader->constTokenCount;
    data->constTokens = block + shader->constRegisterCount;
    data->tokenCount = shader->tokenCount;
    data->tokens = block + shader->constRegisterCount + shader->constTokenCount;

    u32 id;
    // Ids are indices into m_shaderData. A released id is used again before the array grows, which
    // is safe only because ReleaseShaderData removes everything keyed by it.
    if (m_freeIds.Count()) {
        id = m_freeIds.Pop();
    } else {
        id = m_shaderData.Count();
    }
    m_shaderData.GrowCount(id + 1, true);
    m_shaderData[id] = data;
    data->id = id;
    // The hash is computed from the data's own key fields, so they must all be set before this
    // point.
    if (pixel)
        m_pixelShaderData.Insert(static_cast<DxPixelShaderData*>(data), data->GetHash());
    else
        m_vertexShaderData.Insert(static_cast<DxVertexShaderData*>(data), data->GetHash());
    // This is the caller's reference; ReleaseShaderData takes a count of 1 to mean the last one.
    data->AddRef();
    return id;
}

void IDxShaderCache::ReleaseShaderData(u32 id) {
    DxShaderData* ptr = id < m_shaderData.Count() ? m_shaderData[id] : nullptr;
    ASSERTMSG(ptr, "ptr");
    // On the last reference the id becomes free for other content. The vertex shaders made from
    // this data are keyed by that id, so they have to go now: one left in the table would be found
    // for whatever shader gets the id next.
    if (ptr->GetRefCount() == 1) {
        m_shaderData[id] = nullptr;
        m_freeIds.Add(id);
        if (!ptr->isPixelShader) {
            auto* vsData = static_cast<DxVertexShaderData*>(ptr);
            while (DxVertexShaderEntry* entry = vsData->m_entries.Head())
                delete entry;
        }
    }
    ptr->Release();
}

void IDxShaderCache::BindDataConstants(const DxShaderDataKey& shader, TArray<DxConstBinding>* bindings) {
    ASSERTMSG(shader.constRegisterCount == shader.constTokenCount, "shader.constRegisterCount == shader.constTokenCount");
    for (u32 i = 0; i < shader.constRegisterCount; ++i) {
        // The high half of a register word is the register count and the low half the first
        // register: 0x00040008 means four registers from 8 on. Only the bones may take a count
        // outside 1 to 4.
        const u32 id = IDxShaderFindConstantIndex(shader.constTokens[i]);
        const u32 count = shader.constRegisters[i] >> 16;
        ASSERTMSG((count > 0 && count <= 4) || id == DX_CONST_BONES, "(count > 0 && count <= 4) || id == DX_CONST_BONES");
        bindings->Add({id, shader.constRegisters[i]});
    }
    // Bindings end up ordered by constant index, whatever order the record listed them in.
    if (bindings->Count() >= 2)
        std::sort(bindings->begin(), bindings->end(),
                  [](const DxConstBinding& a, const DxConstBinding& b) { return a.constant < b.constant; });
}

ID9PixelShader* IDxShaderCache::GetPixelShader(const TArray<DxConstBinding>** bindings, u32 pixelShaderId) {
    ASSERTMSG(pixelShaderId < m_shaderData.Count(), "pixelShaderId < m_shaderData.Count()");
    DxShaderData* ptr = m_shaderData[pixelShaderId];
    ASSERTMSG(ptr && ptr->id == pixelShaderId, "ptr->id == pixelShaderId");
    ASSERTMSG(ptr->isPixelShader, "ptr->isPixelShader");
    auto* data = static_cast<DxPixelShaderData*>(ptr);
    // The device shader is made on the first request and kept with the data. After a refusal the
    // pointer stays null, so the next call tries again, and the bindings handed out are empty.
    if (!data->pixelShader) {
        D9Result result = m_device->CreatePixelShader(data->tokens, &data->pixelShader);
        if (D9Failed(result)) {
            // A material file's shader the device cannot run: the caller
            // gets no shader and drops the pass, instead of the process ending.
            LogPrintf(LOG_ERROR, "Failed to create pixel shader %u, result = 0x%x.\n", pixelShaderId, u32(result));
            data->pixelShader = nullptr;
        } else {
            // BindDataConstants appends, so the list is emptied first.
            data->bindings.SetCount(0);
            BindDataConstants(*data, &data->bindings);
        }
    }
    *bindings = &data->bindings;
    return data->pixelShader;
}

ID9VertexShader* IDxShaderCache::GetVertexShader(const TArray<DxConstBinding>** bindings, u32 vertexShaderId,
                                                 u32 genFlags, u32 fvf, u32 texGenCount, const u32* texGen,
                                                 u32 boneCount) {
    // Everything starts at zero and the generator's inputs are filled in only for generated
    // shaders. A shader from data is therefore found by its id alone, whatever flags or vertex
    // format the caller passes.
    DxVertexShaderKey key = {};
    key.vertexShaderId = vertexShaderId;
    if (vertexShaderId == DX_VS_GENERATED) {
        ASSERTMSG(texGenCount <= DX_VS_TEXGEN_MAX, "texGenCount <= arrsize(key.texGen)");
        key.genFlags = genFlags;
        key.fvf = fvf;
        key.texGenCount = texGenCount;
        for (u32 i = 0; i < texGenCount; ++i)
            key.texGen[i] = texGen[i];
    }
    // A hit may carry a null shader: a failed creation is remembered and not tried again, unlike
    // in GetPixelShader.
    if (DxVertexShaderEntry* entry = m_vertexShaders.Find(key)) {
        *bindings = &entry->bindings;
        return entry->vertexShader;
    }
    auto* entry = new DxVertexShaderEntry;
    static_cast<DxVertexShaderKey&>(*entry) = key;
    entry->m_cache = this;
    // The entry goes into the table before creation is attempted, so failures are cached as well.
    m_vertexShaders.Insert(entry, key.GetHash());

    if (vertexShaderId != DX_VS_GENERATED) {
        DxShaderData* data = vertexShaderId < m_shaderData.Count() ? m_shaderData[vertexShaderId] : nullptr;
        ASSERTMSG(data, "data");
        ASSERTMSG(!data->isPixelShader, "!vsData->isPixelShader");
        ASSERTMSG(data->id == vertexShaderId, "data->id == vertexShaderId");
        auto* vsData = static_cast<DxVertexShaderData*>(data);
        // This link lets ReleaseShaderData find and delete the entry when the data loses its last
        // reference.
        vsData->m_entries.LinkTail(entry);
        BindDataConstants(*vsData, &entry->bindings);
        ++m_attempts;
        // Bytecode from a file cannot be simplified, so a refusal here ends with a null shader
        // instead of the reductions used below.
        if (D9Failed(m_device->CreateVertexShader(vsData->tokens, &entry->vertexShader))) {
            LogPrintf(LOG_ERROR, "Failed to create vertex shader %u from shader data.\n", vertexShaderId);
            entry->vertexShader = nullptr;
        }
        *bindings = &entry->bindings;
        return entry->vertexShader;
    }

    // Only this copy is reduced; the entry keeps the key with the flags first asked for. Later
    // requests with those flags get the simpler shader at once, without repeating the failed
    // attempts.
    u32 flags = genFlags;
    for (;;) {
        // Each attempt starts with an empty list, so the bindings belong to the shader that is
        // finally created.
        entry->bindings.SetCount(0);
        bool written = IDxShaderGenGenerate(&m_tokens, &entry->bindings, flags, fvf, texGenCount, texGen, boneCount);
        ++m_attempts;
        if (written && D9Succeeded(m_device->CreateVertexShader(m_tokens.Ptr(), &entry->vertexShader)))
            break;
        entry->vertexShader = nullptr;
        LogPrintf(LOG_ERROR, "Failed to create vertex shader, reducing complexity.\n");
        // Point lights go first, one per attempt, then directional lights, then the low flag byte
        // with the haze. With two point lights and one directional light, four attempts fail
        // before haze is touched. Each subtraction runs only while its field is nonzero, so it
        // cannot borrow from neighbouring bits.
        if (flags & DX_VSGEN_POINT_LIGHTS_MASK) {
            flags -= 1u << DX_VSGEN_POINT_LIGHTS_SHIFT;
        } else if (flags & DX_VSGEN_DIR_LIGHTS_MASK) {
            flags -= 1;
        } else if (flags & DX_VSGEN_HAZE_MASK) {
            flags &= ~0xFFu;
        } else {
            // Nothing left to take away: the entry keeps no shader, and no
            // binding of an abandoned attempt.
            entry->bindings.SetCount(0);
            break;
        }
    }
    *bindings = &entry->bindings;
    return entry->vertexShader;
}

}  // namespace IDx9

IDx9::IDxShaderCache* IDxShaderCacheCreate(ID9Device* device) { return new IDx9::IDxShaderCache(device); }

void IDxShaderCacheDestroy(IDx9::IDxShaderCache* cache) { delete cache; }

u32 IDxShaderCacheAddShaderData(IDx9::IDxShaderCache* cache, const DxShaderRecord* shader) {
    return cache->AddShaderData(shader);
}

void IDxShaderCacheReleaseShaderData(IDx9::IDxShaderCache* cache, u32 id) { cache->ReleaseShaderData(id); }

// A null result means the device refused the shader; the material shader's BuildPasses relies on
// this to reject the technique while it is being built.
ID9PixelShader* IDxShaderCacheGetPixelShader(IDx9::IDxShaderCache* cache, const TArray<DxConstBinding>** bindings,
                                             u32 pixelShaderId) {
    return cache->GetPixelShader(bindings, pixelShaderId);
}

ID9VertexShader* IDxShaderCacheGetVertexShader(IDx9::IDxShaderCache* cache, const TArray<DxConstBinding>** bindings,
                                               u32 vertexShaderId, u32 genFlags, u32 fvf, u32 texGenCount,
                                               const u32* texGen, u32 boneCount) {
    return cache->GetVertexShader(bindings, vertexShaderId, genFlags, fvf, texGenCount, texGen, boneCount);
}
