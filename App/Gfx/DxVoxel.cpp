/*
 * Turns voxel blocks into Direct3D 9 buffers and creates the shaders that go with them. Both
 * create functions assemble a local struct and copy it to the caller's on success; on failure they
 * release the partial set and leave the output untouched. An output that already holds objects is
 * overwritten without releasing them, so release it first. Drawing leaves shaders, constants and
 * the sampler to the caller.
 */
#include "App/Gfx/DxVoxel.h"

#include <cstring>

#include "App/Gfx/Voxel.h"
#include "Core/Collections/Array.h"

namespace {

// Skipping null lets half-built structs be released, and clearing the pointer makes a repeated
// release harmless.
template <typename T>
void Drop(T*& p) {
    if (p)
        p->Release();
    p = nullptr;
}

}  // namespace

bool DxVoxelShadersCreate(ID9Device* device, DxVoxelShaders* out) {
    // Two four-byte elements at offsets 0 and 4 fill the DX_VOXEL_STRIDE of 8 bytes.
    static const D9VertexElement elements[] = {
        {0, 0, D9DECLTYPE_D3DCOLOR, 0, D9DECLUSAGE_POSITION, 0},
        {0, 4, D9DECLTYPE_D3DCOLOR, 0, D9DECLUSAGE_NORMAL, 0},
        D9DECL_END,
    };
    DxVoxelShaders s;
    // Evaluation stops at the first refusal, leaving the later pointers null.
    const bool ok = device->CreatePixelShader(g_dxVoxelPs, &s.pixelShader) == D9_OK &&
                    device->CreateVertexShader(g_dxVoxelVs, &s.vertexShader) == D9_OK &&
                    device->CreateVertexDeclaration(elements, &s.decl) == D9_OK;
    if (!ok) {
        DxVoxelShadersRelease(&s);
        return false;
    }
    *out = s;
    return true;
}

void DxVoxelShadersRelease(DxVoxelShaders* shaders) {
    Drop(shaders->decl);
    Drop(shaders->pixelShader);
    Drop(shaders->vertexShader);
}

bool DxVoxelMeshCreate(ID9Device* device, const u8* block, DxVoxelMesh* out) {
    TArray<u32> words;
    MeshIndexArray indices;
    VoxelTriangulateBlock(block, words, indices);
    DxVoxelMesh m;
    // Each vertex takes two words.
    m.vertexCount = words.Count() / 2;
    m.triangleCount = indices.Count() / 3;
    // An empty block counts as success, and no zero-length buffer is requested.
    if (m.triangleCount == 0) {
        *out = DxVoxelMesh();
        return true;
    }
    void* data = nullptr;
    // Managed buffers survive a device reset, so they need no rebuilding.
    bool ok = device->CreateIndexBuffer(indices.Count() * 2, D9USAGE_WRITEONLY, D9FMT_INDEX16, D9POOL_MANAGED,
                                        &m.indices, nullptr) == D9_OK &&
              m.indices->Lock(0, 0, &data, 0) == D9_OK;
    if (ok) {
        // Copied and unlocked before the vertex lock below reuses data.
        std::memcpy(data, indices.Ptr(), indices.Count() * 2);
        m.indices->Unlock();
        ok = device->CreateVertexBuffer(words.Count() * 4, D9USAGE_WRITEONLY, 0, D9POOL_MANAGED, &m.vertices,
                                        nullptr) == D9_OK &&
             m.vertices->Lock(0, 0, &data, 0) == D9_OK;
    }
    if (!ok) {
        DxVoxelMeshRelease(&m);
        return false;
    }
    std::memcpy(data, words.Ptr(), words.Count() * 4);
    m.vertices->Unlock();
    *out = m;
    return true;
}

void DxVoxelMeshRelease(DxVoxelMesh* mesh) {
    Drop(mesh->vertices);
    Drop(mesh->indices);
    // Zero counts make DxVoxelMeshDraw skip a released mesh.
    mesh->vertexCount = mesh->triangleCount = 0;
}

void DxVoxelMeshDraw(ID9Device* device, const DxVoxelMesh& mesh, ID9VertexDeclaration* decl) {
    if (!mesh.triangleCount)
        return;
    device->SetVertexDeclaration(decl);
    device->SetStreamSource(0, mesh.vertices, 0, DX_VOXEL_STRIDE);
    device->SetIndices(mesh.indices);
    device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, 0, 0, mesh.vertexCount, 0, mesh.triangleCount);
}
