// Draws through the back end on the GL device with the stand-in of the
// graphics core's objects installed (model 1: one group, the identity); the
// core's shader objects and textures a test makes are released at its end.
#pragma once

#include <cstring>
#include <vector>

#include "Dx9DrawSupport.h"
#include "Dx9GlSupport.h"
#include "Engine/Gr/GrShader.h"
#include "Engine/Gr/GrTex2d.h"

class Dx9GlCoreFixture : public Dx9GlFixture {
protected:
    // False on a machine without a GL device: the caller skips.
    bool StartCore(u32 width, u32 height) {
        if (!StartGl(width, height))
            return false;
        m_context = Context();
        m_core.Install();
        m_core.Model(1);
        m_installed = true;
        return true;
    }
    void TearDown() override {
        if (m_installed) {
            while (m_context->shaderListHead)
                delete m_context->shaderListHead;
            m_core.Restore();
        }
        for (CIGrShader* shader : m_shaders)
            shader->Release();
        for (HGrTexture t : m_textures)
            HandleClose(t);
        Dx9GlFixture::TearDown();
    }
    // A texture of w x h texels (ARGB, row by row) added to texture set `collage`.
    void Texture(u32 collage, u32 w, u32 h, const std::vector<u32>& texels) {
        ImgMemBlock block = ImgMemAlloc(GR_FORMAT_ARGB_8888, {w, h}, 1, nullptr);
        for (u32 i = 0; i < w * h; ++i)
            std::memcpy(&block[0][i * 4], &texels[i], 4);
        HGrTexture t = GrTextureCreate(block, GR_FORMAT_ARGB_8888, {w, h}, 1,
                                       GR_TEXTURE_TRANSFER_OWNERSHIP | GR_TEXTURE_DISABLE_MIP_MAPPING);
        m_textures.push_back(t);
        m_core.collages[collage].push_back(IGrTextureGetId(IGrTextureFromHandle(t)));
    }
    // A flat 4 x 4 texture.
    void Texture(u32 collage, u32 argb) { Texture(collage, 4, 4, std::vector<u32>(16, argb)); }

    DxDeviceContext* m_context = nullptr;
    Dx9FakeCore m_core;
    bool m_installed = false;
    std::vector<CIGrShader*> m_shaders;
    std::vector<HGrTexture> m_textures;
};
