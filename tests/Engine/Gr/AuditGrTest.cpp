#include "Engine/Gr/GrTrans.h"
#include "Support/TestSupport.h"

namespace {

class AuditGrTrans : public testing::Test {
protected:
    void SetUp() override { m_previous = GrTransformStacksSetActive(&m_stacks); }
    void TearDown() override { GrTransformStacksSetActive(m_previous); }

    CGrTransformStacks  m_stacks;
    CGrTransformStacks* m_previous = nullptr;
};

// A pop count must be above 0: a negative count would raise the push level
// and read saved slots that no push ever wrote.
TEST_F(AuditGrTrans, NegativePopCountIsRefused) {
    EXPECT_ENGINE_ASSERT(GrTransformPop(GR_TRANSFORM_WORLD, -1), "popCount");
    EXPECT_ENGINE_ASSERT(GrTransformPopPush(GR_TRANSFORM_WORLD, -1), "popCount");
    GrTransformPush(GR_TRANSFORM_PROJECTION);
    EXPECT_ENGINE_ASSERT(GrTransformPop(GR_TRANSFORM_PROJECTION, -3), "popCount");
}

}  // namespace
