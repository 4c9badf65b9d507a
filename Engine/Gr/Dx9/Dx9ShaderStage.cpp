// Fixed-function stage shaders: not built yet, every shader reports no passes
// (its draws are skipped and command 36 answers 7).
#include "Engine/Gr/Dx9/Dx9Shader.h"

namespace IDx9 {
namespace {

class CDxShaderStage final : public CDxShader {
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

IDx9::CDxShader* IDxShaderStageCreate(DxDeviceContext* context, u32 shaderId) {
    return new IDx9::CDxShaderStage(context, shaderId);
}
