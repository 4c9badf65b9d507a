// Shaders from the material file's compiled effects: not built yet, every one
// reports no passes, so the registry falls back on a stage shader.
#include "Engine/Gr/Dx9/Dx9Shader.h"

namespace IDx9 {
namespace {

class CDxShaderBinary final : public CDxShader {
public:
    using CDxShader::CDxShader;
    u32 ApplyPass(u32, u32, const TArray<DxConstBinding>**, u32*, const i32**, u32*, const u32**, u32*) override {
        return 0;
    }
    u32 GetPassCount() override { return 0; }
    void GetPassInfo(u32, u32, u32* vertexShaderId, u32* genFlags, u32* texGenCount, const u32** texGen) override {
        *vertexShaderId = 0xFFFFFFFFu;
        *genFlags = 0;
        *texGenCount = 0;
        *texGen = nullptr;
    }
    bool IsValid() override { return false; }
};

}  // namespace
}  // namespace IDx9

IDx9::CDxShader* IDxShaderBinaryCreate(DxDeviceContext* context, u32 shaderId) {
    return new IDx9::CDxShaderBinary(context, shaderId);
}
