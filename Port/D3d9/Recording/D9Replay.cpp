// Replaying a call record.
#include "Port/D3d9/Recording/D9Replay.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace {

// Floats are recorded as their bit patterns in 64-bit arguments, so the low 32 bits are copied,
// not converted: 0x3F800000 becomes 1.0f, where a cast would give about 1.07e9.
float F(u64 v) {
    u32 bits = u32(v);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Runs recorded calls against a target device. Recorded serials stand in for the object pointers
// of the recording: a call that yields an object files the new one under its old serial with Keep,
// and later calls look it up with Get. Calls must therefore run in recorded order. The device is a
// plain pointer and has to outlive the replayer.
class Replayer {
public:
    explicit Replayer(ID9Device* target) : m_dev(target) {}
    // Each map entry owns one reference, given back here. Objects the device still refers to live
    // on through its own references, if it holds any.
    ~Replayer() {
        for (auto& o : m_objects) o.second->Release();
    }

    D9Result Run(const D9Call& c);

private:
    template <class T>
    T* Get(u64 serial) {
        // Serial 0 stands for a null object, so a recorded unbind replays as one. An unknown
        // serial or an object of another type also gives null, so cases that need the object test
        // the result.
        if (!serial) return nullptr;
        auto it = m_objects.find(serial);
        return it == m_objects.end() ? nullptr : dynamic_cast<T*>(it->second);
    }
    // Takes over the reference the caller just received. Fetching the same back buffer twice
    // yields a second reference under one serial; releasing the old one first keeps a single
    // reference per entry.
    void Keep(u64 serial, ID9Unknown* object) {
        auto it = m_objects.find(serial);
        if (it != m_objects.end()) it->second->Release();
        m_objects[serial] = object;
    }
    // Reads the serial of the object a call returned, which follows the call's inputs in the
    // argument list. Without one the object is filed under 0, where Get never finds it but the
    // destructor still releases it.
    u64 Out(const D9Call& c, size_t i) const { return i < c.args.size() ? c.args[i] : 0; }

    ID9Device* m_dev;
    std::unordered_map<u64, ID9Unknown*> m_objects;
};

D9Result Replayer::Run(const D9Call& c) {
    const std::vector<u64>& a = c.args;
    // Missing arguments read as 0, and values are cut to 32 bits. Serials are 64 bits wide, so
    // they are taken from a directly instead.
    auto arg = [&](size_t i) -> u32 { return i < a.size() ? u32(a[i]) : 0; };
    // Null when the record has no bytes; several cases use this to mean that there is nothing to
    // write or no array to pass.
    const void* data = c.data.empty() ? nullptr : c.data.data();
    D9Result r = D9_OK;
    switch (c.id) {
    case D9CALL_Reset: {
        if (c.data.size() != sizeof(D9PresentParams)) return D9ERR_INVALIDCALL;
        // Copied to a local because Reset takes a writable structure and may fill in fields, while
        // the record must stay unchanged.
        D9PresentParams pp;
        std::memcpy(&pp, data, sizeof pp);
        return m_dev->Reset(&pp);
    }
    // Source and destination rectangles, window and dirty region are not replayed: null presents
    // the whole back buffer to the default window.
    case D9CALL_Present: return m_dev->Present(nullptr, nullptr, nullptr, nullptr);
    case D9CALL_TestCooperativeLevel: return m_dev->TestCooperativeLevel();
    case D9CALL_EvictManagedResources: return m_dev->EvictManagedResources();
    case D9CALL_BeginScene: return m_dev->BeginScene();
    case D9CALL_EndScene: return m_dev->EndScene();
    case D9CALL_SetDialogBoxMode: return m_dev->SetDialogBoxMode(arg(0) != 0);
    case D9CALL_SetGammaRamp:
        // SetGammaRamp reports no result, so the case answers D9_OK; a ramp of the wrong size is
        // skipped rather than read out of bounds.
        if (c.data.size() == sizeof(D9GammaRamp)) m_dev->SetGammaRamp(arg(0), arg(1), static_cast<const D9GammaRamp*>(data));
        return D9_OK;
    case D9CALL_GetBackBuffer: {
        ID9Surface* s = nullptr;
        r = m_dev->GetBackBuffer(arg(0), arg(1), arg(2), &s);
        if (r == D9_OK) Keep(Out(c, 3), s);
        return r;
    }
    case D9CALL_GetRenderTarget: {
        ID9Surface* s = nullptr;
        r = m_dev->GetRenderTarget(arg(0), &s);
        if (r == D9_OK) Keep(Out(c, 1), s);
        return r;
    }
    case D9CALL_GetDepthStencilSurface: {
        ID9Surface* s = nullptr;
        r = m_dev->GetDepthStencilSurface(&s);
        if (r == D9_OK) Keep(Out(c, 0), s);
        return r;
    }
    case D9CALL_GetSurfaceLevel: {
        ID9Surface* s = nullptr;
        // Arguments are texture serial, face, level and surface serial. Both texture kinds share
        // this call, so the type of the stored object picks the method, and the face matters only
        // for a cube.
        if (auto* t = Get<ID9Texture>(a[0]))
            r = t->GetSurfaceLevel(arg(2), &s);
        else if (auto* cube = Get<ID9CubeTexture>(a[0]))
            r = cube->GetCubeMapSurface(arg(1), arg(2), &s);
        else
            return D9ERR_INVALIDCALL;
        if (r == D9_OK) Keep(Out(c, 3), s);
        return r;
    }
    case D9CALL_CreateTexture: {
        ID9Texture* t = nullptr;
        // Six inputs come first, so the new texture's serial sits at index 6. The other create
        // calls follow the same pattern, with the index set by their number of inputs.
        r = m_dev->CreateTexture(arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), &t, nullptr);
        if (r == D9_OK) Keep(Out(c, 6), t);
        return r;
    }
    case D9CALL_CreateCubeTexture: {
        ID9CubeTexture* t = nullptr;
        r = m_dev->CreateCubeTexture(arg(0), arg(1), arg(2), arg(3), arg(4), &t, nullptr);
        if (r == D9_OK) Keep(Out(c, 5), t);
        return r;
    }
    case D9CALL_CreateVertexBuffer: {
        ID9VertexBuffer* b = nullptr;
        r = m_dev->CreateVertexBuffer(arg(0), arg(1), arg(2), arg(3), &b, nullptr);
        if (r == D9_OK) Keep(Out(c, 4), b);
        return r;
    }
    case D9CALL_CreateIndexBuffer: {
        ID9IndexBuffer* b = nullptr;
        r = m_dev->CreateIndexBuffer(arg(0), arg(1), arg(2), arg(3), &b, nullptr);
        if (r == D9_OK) Keep(Out(c, 4), b);
        return r;
    }
    case D9CALL_CreateRenderTarget: {
        ID9Surface* s = nullptr;
        // The sixth argument is the lockable flag, recorded as a number and turned back into a
        // bool.
        r = m_dev->CreateRenderTarget(arg(0), arg(1), arg(2), arg(3), arg(4), arg(5) != 0, &s, nullptr);
        if (r == D9_OK) Keep(Out(c, 6), s);
        return r;
    }
    case D9CALL_CreateDepthStencilSurface: {
        ID9Surface* s = nullptr;
        r = m_dev->CreateDepthStencilSurface(arg(0), arg(1), arg(2), arg(3), arg(4), arg(5) != 0, &s, nullptr);
        if (r == D9_OK) Keep(Out(c, 6), s);
        return r;
    }
    case D9CALL_CreateOffscreenPlainSurface: {
        ID9Surface* s = nullptr;
        r = m_dev->CreateOffscreenPlainSurface(arg(0), arg(1), arg(2), arg(3), &s, nullptr);
        if (r == D9_OK) Keep(Out(c, 4), s);
        return r;
    }
    case D9CALL_UpdateTexture: return m_dev->UpdateTexture(Get<ID9BaseTexture>(a[0]), Get<ID9BaseTexture>(a[1]));
    case D9CALL_GetRenderTargetData: return m_dev->GetRenderTargetData(Get<ID9Surface>(a[0]), Get<ID9Surface>(a[1]));
    case D9CALL_StretchRect: {
        // Both rectangles are in the data even when the call had none; arguments 3 and 4 say
        // whether the source and destination ones apply, otherwise null means the whole surface.
        if (c.data.size() != 2 * sizeof(D9Rect)) return D9ERR_INVALIDCALL;
        D9Rect rects[2];
        std::memcpy(rects, data, sizeof rects);
        return m_dev->StretchRect(Get<ID9Surface>(a[0]), arg(3) ? &rects[0] : nullptr, Get<ID9Surface>(a[1]),
                                  arg(4) ? &rects[1] : nullptr, arg(2));
    }
    case D9CALL_CreateVertexDeclaration: {
        // The count leaves out the closing element, hence the + 1: a declaration of 3 elements
        // carries 4. The exact size check keeps the copy inside the vector.
        if (c.data.size() != size_t(arg(0) + 1) * sizeof(D9VertexElement)) return D9ERR_INVALIDCALL;
        std::vector<D9VertexElement> e(arg(0) + 1);
        std::memcpy(e.data(), data, c.data.size());
        ID9VertexDeclaration* d = nullptr;
        r = m_dev->CreateVertexDeclaration(e.data(), &d);
        if (r == D9_OK) Keep(Out(c, 1), d);
        return r;
    }
    case D9CALL_CreateVertexShader:
    case D9CALL_CreatePixelShader: {
        // Argument 0 is the length in 32-bit tokens, so 10 tokens must come with 40 bytes. Empty
        // code is refused before a pointer to it is passed on.
        if (c.data.size() != size_t(arg(0)) * 4 || c.data.empty()) return D9ERR_INVALIDCALL;
        std::vector<u32> tokens(arg(0));
        std::memcpy(tokens.data(), data, c.data.size());
        if (c.id == D9CALL_CreateVertexShader) {
            ID9VertexShader* s = nullptr;
            r = m_dev->CreateVertexShader(tokens.data(), &s);
            if (r == D9_OK) Keep(Out(c, 1), s);
        } else {
            ID9PixelShader* s = nullptr;
            r = m_dev->CreatePixelShader(tokens.data(), &s);
            if (r == D9_OK) Keep(Out(c, 1), s);
        }
        return r;
    }
    case D9CALL_CreateQuery: {
        // A record without an object serial is a support probe: CreateQuery with a null output
        // only tells whether the type is available.
        if (a.size() < 2) return m_dev->CreateQuery(arg(0), nullptr);
        ID9Query* q = nullptr;
        r = m_dev->CreateQuery(arg(0), &q);
        if (r == D9_OK) Keep(Out(c, 1), q);
        return r;
    }
    case D9CALL_SetRenderTarget: return m_dev->SetRenderTarget(arg(0), Get<ID9Surface>(a[1]));
    case D9CALL_SetDepthStencilSurface: return m_dev->SetDepthStencilSurface(Get<ID9Surface>(a[0]));
    case D9CALL_Clear:
        // With no rectangles the data is empty and the pointer null, so the whole target is
        // cleared. Depth travels as float bits, while the stencil value is a plain integer.
        if (c.data.size() != size_t(arg(0)) * sizeof(D9Rect)) return D9ERR_INVALIDCALL;
        return m_dev->Clear(arg(0), static_cast<const D9Rect*>(data), arg(1), arg(2), F(a[3]), arg(4));
    case D9CALL_SetViewport: {
        // The first four viewport values are integers; the depth range is stored as float bits and
        // goes through F.
        D9Viewport vp = {arg(0), arg(1), arg(2), arg(3), F(a[4]), F(a[5])};
        return m_dev->SetViewport(&vp);
    }
    case D9CALL_SetClipPlane: {
        float p[4] = {F(a[1]), F(a[2]), F(a[3]), F(a[4])};
        return m_dev->SetClipPlane(arg(0), p);
    }
    case D9CALL_SetMaterial:
        if (c.data.size() != sizeof(D9Material)) return D9ERR_INVALIDCALL;
        return m_dev->SetMaterial(static_cast<const D9Material*>(data));
    case D9CALL_SetRenderState: return m_dev->SetRenderState(arg(0), arg(1));
    case D9CALL_SetSamplerState: return m_dev->SetSamplerState(arg(0), arg(1), arg(2));
    case D9CALL_SetTextureStageState: return m_dev->SetTextureStageState(arg(0), arg(1), arg(2));
    case D9CALL_SetTexture: return m_dev->SetTexture(arg(0), Get<ID9BaseTexture>(a[1]));
    case D9CALL_SetVertexDeclaration: return m_dev->SetVertexDeclaration(Get<ID9VertexDeclaration>(a[0]));
    case D9CALL_SetFVF: return m_dev->SetFVF(arg(0));
    case D9CALL_SetStreamSource: return m_dev->SetStreamSource(arg(0), Get<ID9VertexBuffer>(a[1]), arg(2), arg(3));
    case D9CALL_SetStreamSourceFreq: return m_dev->SetStreamSourceFreq(arg(0), arg(1));
    case D9CALL_SetIndices: return m_dev->SetIndices(Get<ID9IndexBuffer>(a[0]));
    case D9CALL_SetVertexShader: return m_dev->SetVertexShader(Get<ID9VertexShader>(a[0]));
    case D9CALL_SetPixelShader: return m_dev->SetPixelShader(Get<ID9PixelShader>(a[0]));
    case D9CALL_SetVertexShaderConstantF:
    case D9CALL_SetPixelShaderConstantF: {
        // A float register is 16 bytes, so 3 registers need 48 bytes and 12 floats. Copying to a
        // vector gives the device properly typed and aligned values.
        if (c.data.size() != size_t(arg(1)) * 16) return D9ERR_INVALIDCALL;
        std::vector<float> v(size_t(arg(1)) * 4);
        std::memcpy(v.data(), data, c.data.size());
        return c.id == D9CALL_SetVertexShaderConstantF ? m_dev->SetVertexShaderConstantF(arg(0), v.data(), arg(1))
                                                       : m_dev->SetPixelShaderConstantF(arg(0), v.data(), arg(1));
    }
    case D9CALL_SetVertexShaderConstantI:
    case D9CALL_SetPixelShaderConstantI:
    case D9CALL_SetVertexShaderConstantB:
    case D9CALL_SetPixelShaderConstantB: {
        // Integer registers hold four 32-bit values and boolean ones a single value, so 2
        // registers take 32 or 8 bytes.
        bool ints = c.id == D9CALL_SetVertexShaderConstantI || c.id == D9CALL_SetPixelShaderConstantI;
        size_t n = size_t(arg(1)) * (ints ? 4 : 1);
        if (c.data.size() != n * 4) return D9ERR_INVALIDCALL;
        std::vector<i32> v(n);
        std::memcpy(v.data(), data, c.data.size());
        switch (c.id) {
        case D9CALL_SetVertexShaderConstantI: return m_dev->SetVertexShaderConstantI(arg(0), v.data(), arg(1));
        case D9CALL_SetPixelShaderConstantI: return m_dev->SetPixelShaderConstantI(arg(0), v.data(), arg(1));
        case D9CALL_SetVertexShaderConstantB: return m_dev->SetVertexShaderConstantB(arg(0), v.data(), arg(1));
        default: return m_dev->SetPixelShaderConstantB(arg(0), v.data(), arg(1));
        }
    }
    case D9CALL_DrawPrimitive: return m_dev->DrawPrimitive(arg(0), arg(1), arg(2));
    case D9CALL_DrawIndexedPrimitive:
        // The base vertex index is signed: casting the 32-bit value back restores negatives,
        // 0xFFFFFFFF becoming -1.
        return m_dev->DrawIndexedPrimitive(arg(0), i32(arg(1)), arg(2), arg(3), arg(4), arg(5));
    case D9CALL_DrawPrimitiveUP:
        if (!data) return D9ERR_INVALIDCALL;
        return m_dev->DrawPrimitiveUP(arg(0), arg(1), data, arg(2));
    case D9CALL_DrawIndexedPrimitiveUP: {
        u32 type = arg(0), prims = arg(3), format = arg(4);
        // The data holds indices first and vertices straight after, so the index count must be
        // derived to find the split. Two triangles make 6 indices as a list, or 4 as a strip or
        // fan; with 16-bit indices the vertices then start at byte 12 or 8.
        u32 n = type == D9PT_TRIANGLELIST ? prims * 3 : type == D9PT_LINELIST ? prims * 2
              : type == D9PT_POINTLIST    ? prims
              : type == D9PT_LINESTRIP    ? prims + 1
                                          : prims + 2;
        size_t indexBytes = size_t(n) * (format == D9FMT_INDEX32 ? 4 : 2);
        // Only the index part is checked here; the vertex part is whatever follows it.
        if (c.data.size() < indexBytes) return D9ERR_INVALIDCALL;
        return m_dev->DrawIndexedPrimitiveUP(type, arg(1), arg(2), prims, c.data.data(), format,
                                             c.data.data() + indexBytes, arg(5));
    }
    case D9CALL_LockRect:
    case D9CALL_Lock:
    case D9CALL_QueryGetData:
        return D9_OK;  // the matching unlock carries the bytes; polls are the caller's
    case D9CALL_UnlockRect: {
        if (!data || a.size() < 4) return D9_OK;  // a read-only lock
        D9LockedRect lr;
        u64 serial = a[0];
        u32 face = arg(1), level = arg(2), first = arg(3);
        D9SurfaceDesc desc{};
        // MemSurface records a texture level under its texture's serial, so the serial is tried as
        // a texture, then a cube, and last as a standalone surface.
        auto* t = Get<ID9Texture>(serial);
        auto* cube = t ? nullptr : Get<ID9CubeTexture>(serial);
        auto* s = (t || cube) ? nullptr : Get<ID9Surface>(serial);
        if (t) r = t->GetLevelDesc(level, &desc);
        else if (cube) r = cube->GetLevelDesc(level, &desc);
        else if (s) r = s->GetDesc(&desc);
        else return D9ERR_INVALIDCALL;
        if (r != D9_OK) return r;
        // The rows the recorded lock wrote, whole rows wide.
        u32 pitch = D9FormatPitch(desc.format, desc.width);
        // Recorded rows are block rows for block formats, so they are scaled by 4 to get back to
        // pixels.
        u32 unit = D9GetFormatInfo(desc.format).blockBytes ? 4 : 1;
        // The data must be a whole number of rows; a zero pitch is ruled out first because it is
        // the divisor.
        if (!pitch || c.data.size() % pitch) return D9ERR_INVALIDCALL;
        u32 rows = u32(c.data.size() / pitch);
        // The bottom is capped at the surface height. In a block format, first 1 and 2 rows reach
        // pixel 12, cut to 10 on a surface 10 high; without the cap the lock would be refused. The
        // left edge is 0 because whole rows were recorded.
        D9Rect rect = {0, i32(first * unit), i32(desc.width), i32(std::min<u64>(u64(first + rows) * unit, desc.height))};
        // The matching unlock is chosen together with the lock, so the copy below is written once
        // for all three kinds.
        std::function<D9Result()> unlock;
        if (t) {
            r = t->LockRect(level, &lr, &rect, 0);
            unlock = [t, level] { return t->UnlockRect(level); };
        } else if (cube) {
            r = cube->LockRect(face, level, &lr, &rect, 0);
            unlock = [cube, face, level] { return cube->UnlockRect(face, level); };
        } else {
            r = s->LockRect(&lr, &rect, 0);
            unlock = [s] { return s->UnlockRect(); };
        }
        if (r != D9_OK) return r;
        // One copy for all rows, so the target's locked pitch has to equal the D9FormatPitch value
        // that sized the record.
        std::memcpy(lr.bits, data, c.data.size());
        return unlock();
    }
    case D9CALL_Unlock: {
        // Empty data marks a read-only lock. Returning here also matters because a Lock of size 0
        // would take the rest of the buffer.
        if (!data) return D9_OK;
        void* p = nullptr;
        u32 offset = arg(1), flags = arg(2);
        if (auto* vb = Get<ID9VertexBuffer>(a[0])) {
            // The recorded offset and flags are those of the merged range, so a group of nested
            // locks replays as one lock with the size of its data.
            r = vb->Lock(offset, u32(c.data.size()), &p, flags);
            if (r == D9_OK) std::memcpy(p, data, c.data.size()), r = vb->Unlock();
        } else if (auto* ib = Get<ID9IndexBuffer>(a[0])) {
            r = ib->Lock(offset, u32(c.data.size()), &p, flags);
            if (r == D9_OK) std::memcpy(p, data, c.data.size()), r = ib->Unlock();
        } else {
            return D9ERR_INVALIDCALL;
        }
        return r;
    }
    case D9CALL_AddDirtyRect: {
        if (auto* t = Get<ID9Texture>(a[0])) return t->AddDirtyRect(nullptr);
        if (auto* cube = Get<ID9CubeTexture>(a[0])) return cube->AddDirtyRect(arg(1), nullptr);
        return D9ERR_INVALIDCALL;
    }
    case D9CALL_SetLOD: {
        // SetLOD, SetPriority and PreLoad give no error code, so an unresolved serial is passed
        // over and the case still answers D9_OK.
        if (auto* t = Get<ID9BaseTexture>(a[0])) t->SetLOD(arg(1));
        return D9_OK;
    }
    case D9CALL_SetPriority: {
        if (auto* t = Get<ID9Resource>(a[0])) t->SetPriority(arg(1));
        return D9_OK;
    }
    case D9CALL_PreLoad: {
        if (auto* t = Get<ID9Resource>(a[0])) t->PreLoad();
        return D9_OK;
    }
    case D9CALL_QueryIssue: {
        if (auto* q = Get<ID9Query>(a[0])) return q->Issue(arg(1));
        return D9ERR_INVALIDCALL;
    }
    default: return D9ERR_INVALIDCALL;
    }
}

}  // namespace

// Replays all calls in order and returns the first failure, or D9_OK. A failing call does not stop
// the run. Objects the replayer holds are released on return, so the caller keeps only what the
// target itself retains.
D9Result D9Replay(const std::vector<D9Call>& calls, ID9Device* target, std::string* error) {
    if (!target) return D9ERR_INVALIDCALL;
    Replayer replayer(target);
    D9Result first = D9_OK;
    for (const D9Call& call : calls) {
        if (call.result != D9_OK) continue;  // failed when recorded: nothing happened then
        // A call that failed when recorded fails here too; the rest still runs.
        D9Result r = replayer.Run(call);
        // Only the first failure is kept, since later ones often follow from it: a failed create
        // leaves its serial unresolved. The text is written just once, and error may be null.
        if (D9Failed(r) && first == D9_OK) {
            first = r;
            if (error) *error = D9CallText(call) + " -> " + D9ResultName(r);
        }
    }
    return first;
}
