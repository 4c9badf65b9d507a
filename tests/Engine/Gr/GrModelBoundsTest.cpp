// Bounds of model sets over the spheres the model code serves.
#include <map>
#include <vector>

#include "Engine/Gr/GrModelBounds.h"
#include "Support/TestSupport.h"

namespace {

// A stand-in model: an id object of the model type with its spheres.
class CFakeModel : public CIGrIdObject {
public:
    explicit CFakeModel(std::vector<float4> s) : CIGrIdObject(DDI_ID_MODEL), spheres(std::move(s)) {}
    // Each sphere is its centre in x, y, z and its radius in w.
    std::vector<float4> spheres;
};

// The cast is unchecked, so the models passed in must be CFakeModel objects. The pointer handed
// out leads into the model's own vector and is good while that model lives unchanged.
void FakeSpheres(CIGrIdObject* model, u32* count, const float4** spheres) {
    auto* m = static_cast<CFakeModel*>(model);
    *count = u32(m->spheres.size());
    *spheres = m->spheres.data();
}

class GrModelBoundsTest : public ::testing::Test {
protected:
    void SetUp() override { GrModelBoundsSetSource(FakeSpheres); }
    void TearDown() override {
        for (HGrModel h : m_models)
            HandleClose(h);
        // The source is set globally, so it is cleared here for the tests that follow.
        GrModelBoundsSetSource(nullptr);
    }
    HGrModel Model(std::vector<float4> spheres) {
        m_models.push_back(HandleCreate(new CFakeModel(std::move(spheres)), HANDLE_TYPE_MODEL, HANDLE_KEY_MODEL,
                                        [](HHandle) {}, nullptr));
        return m_models.back();
    }
    std::vector<HGrModel> m_models;
};

TEST_F(GrModelBoundsTest, SetsSkipZeroSpheres) {
    // The zero-radius sphere at 100 would stretch the results if it counted. The other two span x
    // -1..5 and z -1..3, hence centre 2, 1 and half extent 3 in x.
    const HGrModel models[2] = {Model({{0, 0, 0, 1}, {100, 100, 100, 0}}), Model({{4, 0, 2, 1}})};
    float3 centre, extent;
    GrModelsGetBox(2, models, &centre, &extent);
    EXPECT_EQ(centre.x, 2);
    EXPECT_EQ(centre.z, 1);
    EXPECT_EQ(extent.x, 3);
    EXPECT_EQ(extent.y, 1);

    GrModelsGetExtentAbout(2, models, {0, 0, 0}, &extent);
    // The farthest reach from the origin: 4 + 1 in x, 2 + 1 in z.
    EXPECT_EQ(extent.x, 5);
    EXPECT_EQ(extent.z, 3);

    float radius;
    GrModelsGetSphereAbout(2, models, {0, 0, 0}, &radius);
    EXPECT_NEAR(radius, std::sqrt(20.0f) + 1, 0.05f);

    float2 c, z;
    GrModelsGetCylinder(2, models, &c, &radius, &z);
    EXPECT_EQ(c.x, 2);
    EXPECT_NEAR(radius, 3, 0.02f);
    EXPECT_EQ(z.x, -1);
    EXPECT_EQ(z.y, 3);
    GrModelsGetSphere(2, models, &centre, &radius);
    // Measured from the box centre (2, 0, 1), both spheres lie sqrt(5) away.
    EXPECT_NEAR(radius, std::sqrt(4.0f + 1.0f) + 1, 0.05f);
}

}  // namespace
