// What the demo modules hand to models, on the recording driver: the seven
// spherical-harmonic constants land on every submodel under their name
// tokens, and a particle field's model draws its dynaset with slot 0 at
// identity and the caller's world matrix kept.
#include <cstring>

#include "App/Gfx/ParticleField.h"
#include "App/Gfx/Sh.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrSceneTestUtil.h"
#include "Services/Token/Token.h"

using namespace GrTest;

namespace {

class DemoModelTest : public SceneTest {};

const GrMaterialConstant* FindConstant(GrSubmodel& submodel, u32 key) {
    for (u32 i = 0; i < submodel.constants.Count(); ++i)
        if (submodel.constants[i].key == key)
            return &submodel.constants[i];
    return nullptr;
}

TEST_F(DemoModelTest, ShConstantsLandOnEverySubmodel) {
    HHandle sets[2] = {Keep(GrDynasetCreate(GR_FVF_POSITION, 0)), Keep(GrDynasetCreate(GR_FVF_POSITION, 0))};
    HGrMaterial materials[2] = {Material(), Material()};
    HGrModel model = Keep(GrModelCreate(2, sets, materials, nullptr, nullptr));
    ASSERT_TRUE(model);
    ShCoefficients sh{};
    const float dir[3] = {0.2f, -0.4f, 0.9f}, color[3] = {1.0f, 0.5f, 0.25f};
    ShAddDirectionalLight(&sh, dir, color);
    float expect[SH_CONSTANTS][4];
    ShIrradianceConstants(sh, expect);
    ShApply(model, sh);
    const char* names[SH_CONSTANTS] = {"shenv", "shenvb", "shenvc", "shenvd", "shenve", "shenvf", "shenvg"};
    CIGrModel* m = IGrModelFromHandle(model);
    for (u32 s = 0; s < 2; ++s)
        for (u32 i = 0; i < SH_CONSTANTS; ++i) {
            EXPECT_EQ(g_shConstantKeys[i], TokenEncode(names[i]));
            const GrMaterialConstant* c = FindConstant(m->Submodel(s), g_shConstantKeys[i]);
            ASSERT_NE(c, nullptr) << s << " " << i;
            EXPECT_EQ(std::memcmp(c->value, expect[i], sizeof expect[i]), 0) << s << " " << i;
        }
    // A later change reaches the model only through another apply.
    ShAddDirectionalLight(&sh, dir, color);
    EXPECT_EQ(FindConstant(m->Submodel(0), g_shConstantKeys[0])->value[3], expect[0][3]);
}

TEST_F(DemoModelTest, AParticleFieldModelDrawsItsDynasetAtIdentity) {
    CParticleField* field = ParticleFieldCreate();
    ASSERT_NE(field, nullptr);
    const float4 x{1, 0, 0, 5}, y{0, 1, 0, 6}, z{0, 0, 1, 7};
    GrTransformSet(GR_TRANSFORM_WORLD, &x, &y, &z);
    HGrModel model = Keep(ParticleFieldCreateModel(field, Material()));
    ASSERT_TRUE(model);
    float4 wx, wy, wz;
    GrTransformGet(GR_TRANSFORM_WORLD, &wx, &wy, &wz);
    EXPECT_EQ(wx.w, 5.0f);
    GrModelGetTransform(model, 0);
    GrTransformGet(GR_TRANSFORM_WORLD, &wx, &wy, &wz);
    EXPECT_EQ(wx.w, 0.0f);
    EXPECT_EQ(wx.x, 1.0f);
    EXPECT_EQ(IGrModelGetGeometry(IGrModelFromHandle(model), 0), IGrDynasetFromHandle(field->dynaset));
    ParticleFieldDestroy(field);
}

}  // namespace
