// Resources held in memory: surfaces, textures, buffers, declarations, shaders, queries.
#include <cstring>
#include <type_traits>

#include "Port/D3d9/Mem/MemDevice.h"

// ---------------------------------------------------------------------------
template <class I>
MemObject<I>::MemObject(MemDevice* device) {
    // The kind is chosen at compile time from the interface type, so m_kind identifies an object
    // without a dynamic cast. ID9Surface has no branch here and keeps whatever value m_kind starts
    // with.
    if constexpr (std::is_same_v<I, ID9Texture>) m_kind = KindTexture;
    if constexpr (std::is_same_v<I, ID9CubeTexture>) m_kind = KindCubeTexture;
    if constexpr (std::is_same_v<I, ID9VertexBuffer>) m_kind = KindVertexBuffer;
    if constexpr (std::is_same_v<I, ID9IndexBuffer>) m_kind = KindIndexBuffer;
    if constexpr (std::is_same_v<I, ID9VertexDeclaration>) m_kind = KindDeclaration;
    if constexpr (std::is_same_v<I, ID9VertexShader>) m_kind = KindVertexShader;
    if constexpr (std::is_same_v<I, ID9PixelShader>) m_kind = KindPixelShader;
    if constexpr (std::is_same_v<I, ID9Query>) m_kind = KindQuery;
    m_device = device;
    // Track runs after m_kind and m_device are set, but before any derived constructor body, so it
    // must not read derived fields such as a surface's m_desc. A null device leaves the object
    // untracked, which is why later methods test m_device.
    if (device) device->Track(this);
}

// Derived members are already destroyed when Untrack runs, so only the base part of the object is
// still usable there. m_device must be null or point to a living device at this moment.
template <class I>
MemObject<I>::~MemObject() {
    if (m_device) m_device->Untrack(this);
}

// The count is copied to a local because no member may be touched once delete this has run.
// Objects must therefore come from new.
template <class I>
u32 MemObject<I>::Release() {
    u32 n = --m_refs;
    if (n == 0) delete this;
    return n;
}

// On success the caller owns one device reference and has to release it. Without a device the
// output is set to null before the call fails.
template <class I>
D9Result MemObject<I>::GetDeviceImpl(ID9Device** device) {
    if (!device) return D9ERR_INVALIDCALL;
    *device = m_device;
    if (!m_device) return D9ERR_INVALIDCALL;
    m_device->AddRef();
    return D9_OK;
}

// The template bodies live in this .cpp, so an interface needs an explicit instantiation here. A
// new object kind without one fails to link.
template class MemObject<ID9Surface>;
template class MemObject<ID9Texture>;
template class MemObject<ID9CubeTexture>;
template class MemObject<ID9VertexBuffer>;
template class MemObject<ID9IndexBuffer>;
template class MemObject<ID9VertexDeclaration>;
template class MemObject<ID9VertexShader>;
template class MemObject<ID9PixelShader>;
template class MemObject<ID9Query>;

// ---------------------------------------------------------------------------
MemSurface::MemSurface(MemDevice* device, const D9SurfaceDesc& desc, ID9Unknown* container, u32 face, u32 level)
    : MemObject(device), m_desc(desc), m_container(container), m_face(face), m_level(level) {
    // The pitch is bytes per pixel row, or per row of 4x4 blocks for block formats; lock offsets
    // and recorded row sizes both build on it. The container is stored as a plain pointer with no
    // reference taken.
    m_pitch = D9FormatPitch(desc.format, desc.width);
    m_bits.assign(size_t(D9FormatLevelSize(desc.format, desc.width, desc.height)), 0);
}

// A texture level forwards its count to the texture, so holding a level keeps the whole texture
// alive. A standalone surface counts for itself.
u32 MemSurface::AddRef() {
    if (m_container) return m_container->AddRef();
    return MemObject::AddRef();
}

// Must mirror AddRef. For a level, the last Release deletes the texture rather than this surface
// directly.
u32 MemSurface::Release() {
    if (m_container) return m_container->Release();
    return MemObject::Release();
}

D9Result MemSurface::GetDesc(D9SurfaceDesc* desc) {
    if (!desc) return D9ERR_INVALIDCALL;
    *desc = m_desc;
    return D9_OK;
}

// Decides by pool first, then usage. Order matters: depth and render target usage are tested
// before the container, so a render target texture level is judged by m_lockable, not by
// D9USAGE_DYNAMIC.
static bool SurfaceLockable(const MemSurface& s, const D9PresentParams* params) {
    const D9SurfaceDesc& d = s.m_desc;
    if (d.pool != D9POOL_DEFAULT) return true;
    if (d.usage & D9USAGE_DEPTHSTENCIL) return d.format == D9FMT_D16_LOCKABLE;
    if (d.usage & D9USAGE_RENDERTARGET) {
        // An implicit surface follows the device's present flags, so with null params it is not
        // lockable.
        if (s.m_implicit) return params && (params->flags & D9PRESENTFLAG_LOCKABLE_BACKBUFFER);
        return s.m_lockable;
    }
    if (s.m_container) return (d.usage & D9USAGE_DYNAMIC) != 0;
    return true;  // offscreen plain surface
}

// The serial a record names a surface by: its texture's for a texture level.
static u64 OwnerSerial(const MemSurface& s) {
    if (!s.m_container) return s.m_serial;
    // m_container is an ID9Unknown, so a cross cast is needed to reach the tracked part that holds
    // the serial. A container that is not a MemTracked gives 0.
    auto* owner = dynamic_cast<MemTracked*>(s.m_container);
    return owner ? owner->m_serial : 0;
}

D9Result MemSurface::LockRect(D9LockedRect* locked, const D9Rect* rect, u32 flags) {
    if (!locked) return D9ERR_INVALIDCALL;
    if (m_device) {
        // The call goes to the device before any further check, and an answer other than D9_OK
        // ends the lock with the surface unchanged.
        D9Result r = m_device->ObjectCall(D9CALL_LockRect, {OwnerSerial(*this), m_face, m_level, flags});
        if (r != D9_OK) return r;
    }
    // One lock at a time: a second LockRect fails until UnlockRect, even for a rectangle that does
    // not overlap.
    if (m_locked || !SurfaceLockable(*this, m_device ? &m_device->Params() : nullptr)) return D9ERR_INVALIDCALL;
    D9Rect whole = {0, 0, i32(m_desc.width), i32(m_desc.height)};
    D9Rect r = rect ? *rect : whole;
    // Empty and inverted rectangles are refused along with those reaching outside the surface, so
    // the offset below stays within m_bits.
    if (r.left < 0 || r.top < 0 || r.right > whole.right || r.bottom > whole.bottom || r.left >= r.right ||
        r.top >= r.bottom)
        return D9ERR_INVALIDCALL;
    D9FormatInfo info = D9GetFormatInfo(m_desc.format);
    size_t offset;
    if (info.blockBytes) {
        // OR-ing both coordinates tests them with one mask: the corner must lie on a block
        // boundary. Right and bottom are not tested, as a level's size need not be a multiple of
        // 4.
        if ((r.left | r.top) & 3) return D9ERR_INVALIDCALL;
        // With 8-byte blocks, left 4 and top 8 give two block rows plus one block: 2 * m_pitch +
        // 8.
        offset = size_t(r.top / 4) * m_pitch + size_t(r.left / 4) * info.blockBytes;
    } else {
        // The multiplication comes before the division, so formats under 8 bits per pixel do not
        // round to zero. At 16 bits, left 3 adds 6 bytes.
        offset = size_t(r.top) * m_pitch + size_t(r.left) * info.bitsPerPixel / 8;
    }
    // Placed after the last check, so the back end hears only of locks that succeed. The flags and
    // rectangle are kept because UnlockRect gets no arguments.
    if (m_device) m_device->BackendSurfaceLock(this, flags);
    m_locked = true;
    m_lockFlags = flags;
    m_lockRect = r;
    locked->pitch = i32(m_pitch);
    locked->bits = m_bits.data() + offset;
    return D9_OK;
}

D9Result MemSurface::UnlockRect() {
    if (!m_locked) return D9ERR_INVALIDCALL;
    // Cleared before the device call, so a failing result does not leave the surface locked.
    m_locked = false;
    if (m_device) {
        if (!(m_lockFlags & D9LOCK_READONLY)) {
            // The written rows travel with the record so that a replay rebuilds them.
            const D9Rect& r = m_lockRect;
            D9FormatInfo info = D9GetFormatInfo(m_desc.format);
            // Pixel rows become block rows, rounded up. For a block format, top 4 and bottom 10
            // give (6 + 3) / 4 = 2 rows, with first = 1. Rows are sent at full pitch, including
            // columns outside the locked rectangle.
            u32 rows = info.blockBytes ? (r.bottom - r.top + 3) / 4 : r.bottom - r.top;
            u32 first = info.blockBytes ? r.top / 4 : r.top;
            D9Result res = m_device->ObjectCall(D9CALL_UnlockRect, {OwnerSerial(*this), m_face, m_level, first},
                                                m_bits.data() + size_t(first) * m_pitch, size_t(rows) * m_pitch);
            // The back end is told whatever the device call returned, since the caller may already
            // have changed the bits; the result is passed on afterwards.
            m_device->BackendSurfaceUnlock(this);
            return res;
        }
        // A read-only lock sends three arguments and no bytes, which the replay takes as nothing
        // to restore.
        return m_device->ObjectCall(D9CALL_UnlockRect, {OwnerSerial(*this), m_face, m_level});
    }
    return D9_OK;
}

// ---------------------------------------------------------------------------
template <class I>
MemTextureBase<I>::~MemTextureBase() {
    // Levels forward AddRef and Release to their container, so the link is cut before the
    // texture's memory goes away.
    for (auto& s : m_surfaces) s->m_container = nullptr;
}

template <class I>
u32 MemTextureBase<I>::SetPriority(u32 priority) {
    if (this->m_device) this->m_device->ObjectCall(D9CALL_SetPriority, {this->m_serial, priority});
    u32 old = m_priority;
    m_priority = priority;
    return old;
}

template <class I>
void MemTextureBase<I>::PreLoad() {
    if (this->m_device) this->m_device->ObjectCall(D9CALL_PreLoad, {this->m_serial});
}

// Only the managed pool keeps a LOD; other pools return 0 and ignore the value. Too large a value
// is clamped to the smallest level: with 5 levels, 9 becomes 4.
template <class I>
u32 MemTextureBase<I>::SetLOD(u32 lod) {
    if (this->m_device) this->m_device->ObjectCall(D9CALL_SetLOD, {this->m_serial, lod});
    u32 old = m_lod;
    if (m_pool == D9POOL_MANAGED) m_lod = lod < m_levels ? lod : m_levels - 1;
    return m_pool == D9POOL_MANAGED ? old : 0;
}

// Face 0 answers for a cube too, because its faces share size and format at a given level.
template <class I>
D9Result MemTextureBase<I>::DescOf(u32 level, D9SurfaceDesc* desc) {
    if (!desc || level >= m_levels) return D9ERR_INVALIDCALL;
    *desc = Level(0, level)->m_desc;
    return D9_OK;
}

// Face and level are checked here because Level is then used without a null test. Locking itself
// is left to the surface, so each level has its own lock state.
template <class I>
D9Result MemTextureBase<I>::LockLevel(u32 face, u32 level, D9LockedRect* locked, const D9Rect* rect, u32 flags) {
    if (face >= m_faces || level >= m_levels) return D9ERR_INVALIDCALL;
    return Level(face, level)->LockRect(locked, rect, flags);
}

template <class I>
D9Result MemTextureBase<I>::UnlockLevel(u32 face, u32 level) {
    if (face >= m_faces || level >= m_levels) return D9ERR_INVALIDCALL;
    return Level(face, level)->UnlockRect();
}

// The rectangle is ignored and the whole texture is reported dirty. The record carries just the
// face, and a replay accordingly passes a null rectangle.
template <class I>
D9Result MemTextureBase<I>::DirtyRect(u32 face, const D9Rect*) {
    if (face >= m_faces) return D9ERR_INVALIDCALL;
    if (this->m_device) {
        D9Result r = this->m_device->ObjectCall(D9CALL_AddDirtyRect, {this->m_serial, face});
        if (r != D9_OK) return r;
        this->m_device->BackendTextureDirty(this);
    }
    return D9_OK;
}

D9Result MemTexture::GetSurfaceLevel(u32 level, ID9Surface** surface) {
    if (!surface || level >= m_levels) return D9ERR_INVALIDCALL;
    *surface = Level(0, level);
    if (m_device) m_device->ObjectCall(D9CALL_GetSurfaceLevel, {m_serial, 0, level, Level(0, level)->m_serial});
    // The caller's reference is counted on the texture, matching MemSurface::Release, which gives
    // it back there.
    AddRef();
    return D9_OK;
}

// Same reference rule as MemTexture::GetSurfaceLevel. Both write one record layout (texture
// serial, face, level, surface serial); a plain texture puts 0 for the face.
D9Result MemCubeTexture::GetCubeMapSurface(u32 face, u32 level, ID9Surface** surface) {
    if (!surface || face >= 6 || level >= m_levels) return D9ERR_INVALIDCALL;
    *surface = Level(face, level);
    if (m_device) m_device->ObjectCall(D9CALL_GetSurfaceLevel, {m_serial, face, level, Level(face, level)->m_serial});
    AddRef();
    return D9_OK;
}

D9Result MemCubeTexture::LockRect(u32 face, u32 level, D9LockedRect* locked, const D9Rect* rect, u32 flags) {
    return LockLevel(face, level, locked, rect, flags);
}
D9Result MemCubeTexture::UnlockRect(u32 face, u32 level) { return UnlockLevel(face, level); }
D9Result MemCubeTexture::AddDirtyRect(u32 face, const D9Rect* rect) { return DirtyRect(face, rect); }

template class MemTextureBase<ID9Texture>;
template class MemTextureBase<ID9CubeTexture>;

// Returns null for a view of no texture. Face and level are passed on unchecked, so callers keep
// them in range.
MemSurface* MemTextureView::Level(u32 face, u32 level) const {
    if (tex) return tex->Level(face, level);
    if (cube) return cube->Level(face, level);
    return nullptr;
}

MemTracked* MemTextureView::Tracked() const {
    if (tex) return tex;
    return cube;
}

MemTextureView MemViewTexture(ID9BaseTexture* texture) {
    MemTextureView v;
    v.base = texture;
    if (!texture) return v;
    // Every texture is one of the memory device's two kinds, told apart by
    // its resource type: a draw views its textures several times, and a
    // dynamic cast each time cost more than the rest of the view.
    switch (texture->GetType()) {
        case D9RTYPE_TEXTURE:
            // An unchecked cast: it is correct only while GetType reports the object's real class.
            v.tex = static_cast<MemTexture*>(static_cast<ID9Texture*>(texture));
            break;
        case D9RTYPE_CUBETEXTURE:
            v.cube = static_cast<MemCubeTexture*>(static_cast<ID9CubeTexture*>(texture));
            break;
        default:
            break;
    }
    if (v.tex) {
        v.width = v.tex->m_width, v.height = v.tex->m_height, v.levels = v.tex->m_levels, v.faces = 1;
        v.format = v.tex->m_format, v.pool = v.tex->m_pool, v.usage = v.tex->m_usage;
    } else if (v.cube) {
        v.width = v.cube->m_width, v.height = v.cube->m_height, v.levels = v.cube->m_levels, v.faces = 6;
        v.format = v.cube->m_format, v.pool = v.cube->m_pool, v.usage = v.cube->m_usage;
    }
    return v;
}

// ---------------------------------------------------------------------------
template <class I>
MemBuffer<I>::MemBuffer(MemDevice* device, u32 length, u32 usage, u32 format, u32 pool, u32 fvf)
    : MemObject<I>(device) {
    m_desc.format = format;
    m_desc.type = GetType();
    m_desc.usage = usage;
    m_desc.pool = pool;
    m_desc.size = length;
    m_desc.fvf = fvf;
    m_bytes.assign(length, 0);
}

template <class I>
u32 MemBuffer<I>::GetType() {
    return std::is_same_v<I, ID9VertexBuffer> ? D9RTYPE_VERTEXBUFFER : D9RTYPE_INDEXBUFFER;
}

// Locks may nest. The pointer leads straight into m_bytes, and the merged range is held until the
// last Unlock reports it.
template <class I>
D9Result MemBuffer<I>::Lock(u32 offset, u32 size, void** data, u32 flags) {
    if (!data) return D9ERR_INVALIDCALL;
    if (this->m_device) {
        D9Result r = this->m_device->ObjectCall(D9CALL_Lock, {this->m_serial, offset, size, flags});
        if (r != D9_OK) return r;
    }
    u32 length = m_desc.size;
    // The sum is taken in 64 bits so that a large offset plus size cannot wrap past the test. An
    // offset equal to the length passes when size is 0.
    if (offset > length || (size && u64(offset) + size > length)) return D9ERR_INVALIDCALL;
    // Size 0 means the rest of the buffer: offset 16 in a 64-byte buffer locks 48 bytes.
    if (size == 0) size = length - offset;
    if (m_lockCount == 0) {
        m_lockOffset = offset, m_lockSize = size, m_lockFlags = flags;
    } else {
        // Nested locks widen the range handed to the back end at the last unlock.
        u32 end = std::max(m_lockOffset + m_lockSize, offset + size);
        m_lockOffset = std::min(m_lockOffset, offset);
        m_lockSize = end - m_lockOffset;
        // AND keeps a flag only if all nested locks had it, so one writable lock is enough to
        // clear D9LOCK_READONLY.
        m_lockFlags &= flags;
    }
    ++m_lockCount;
    *data = m_bytes.data() + offset;
    return D9_OK;
}

template <class I>
D9Result MemBuffer<I>::Unlock() {
    if (m_lockCount == 0) return D9ERR_INVALIDCALL;
    // Inner unlocks do nothing but count down; the last one reports the whole merged range.
    if (--m_lockCount) return D9_OK;
    if (!this->m_device) return D9_OK;
    bool wrote = !(m_lockFlags & D9LOCK_READONLY);
    D9Result r = this->m_device->ObjectCall(D9CALL_Unlock, {this->m_serial, m_lockOffset, m_lockFlags},
                                            wrote ? m_bytes.data() + m_lockOffset : nullptr, wrote ? m_lockSize : 0);
    if (wrote) this->m_device->BackendBufferUnlock(this, m_lockOffset, m_lockSize, m_lockFlags);
    return r;
}

template <class I>
D9Result MemBuffer<I>::GetDesc(D9BufferDesc* desc) {
    if (!desc) return D9ERR_INVALIDCALL;
    *desc = m_desc;
    return D9_OK;
}

template class MemBuffer<ID9VertexBuffer>;
template class MemBuffer<ID9IndexBuffer>;

// ---------------------------------------------------------------------------
D9Result MemVertexDeclaration::GetDeclaration(D9VertexElement* elements, u32* count) {
    if (!count) return D9ERR_INVALIDCALL;
    if (elements) std::memcpy(elements, m_elements.data(), m_elements.size() * sizeof(D9VertexElement));
    *count = u32(m_elements.size());
    return D9_OK;
}

// The size is in bytes, 4 per token, so 10 tokens need 40. Null data asks for the size alone; too
// small a buffer fails and leaves *size as it was.
template <class I>
D9Result MemShader<I>::GetFunction(void* data, u32* size) {
    if (!size) return D9ERR_INVALIDCALL;
    u32 bytes = u32(m_tokens.size() * 4);
    if (data) {
        if (*size < bytes) return D9ERR_INVALIDCALL;
        std::memcpy(data, m_tokens.data(), bytes);
    }
    *size = bytes;
    return D9_OK;
}

template class MemShader<ID9VertexShader>;
template class MemShader<ID9PixelShader>;

// ---------------------------------------------------------------------------
D9Result MemQuery::Issue(u32 flags) {
    if (!m_device) return D9ERR_INVALIDCALL;
    D9Result r = m_device->ObjectCall(D9CALL_QueryIssue, {m_serial, flags});
    if (r != D9_OK) return r;
    if (flags == D9ISSUE_BEGIN) {
        if (m_type != D9QUERYTYPE_OCCLUSION) return D9ERR_INVALIDCALL;
        m_state = Building;
    } else if (flags == D9ISSUE_END) {
        if (m_type == D9QUERYTYPE_OCCLUSION && m_state != Building) return D9ERR_INVALIDCALL;
        m_state = Issued;
    } else {
        return D9ERR_INVALIDCALL;
    }
    // Reached only after the state change was accepted, so refused flags or a wrong order never
    // get to the back end.
    m_device->BackendQueryIssue(this, flags);
    return D9_OK;
}

D9Result MemQuery::GetData(void* data, u32 size, u32 flags) {
    if (!m_device) return D9ERR_INVALIDCALL;
    D9Result r = m_device->ObjectCall(D9CALL_QueryGetData, {m_serial, flags});
    if (r != D9_OK) return r;
    if (m_device->IsLost()) return D9ERR_DEVICELOST;
    if (m_state == Building) return D9ERR_INVALIDCALL;
    if (m_state == Idle) return D9_OK;  // never issued: nothing to wait for
    // Anything but D9_OK, such as a result that is not ready, goes back to the caller with data
    // untouched, so the caller can poll again.
    r = m_device->BackendQueryGetData(this, flags);
    if (r != D9_OK) return r;
    if (data) {
        // The size matters only when there is a buffer to fill; null data simply polls for
        // completion.
        if (size < 4) return D9ERR_INVALIDCALL;
        std::memcpy(data, &m_result, 4);
    }
    return D9_OK;
}
