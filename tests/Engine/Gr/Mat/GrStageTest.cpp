// Stage planning: the records, pass splits and re-simulated passes of layer
// lists, and the layer shaders built on it.
#include <gtest/gtest.h>

#include <vector>

#include "Engine/Gr/GrShader.h"
#include "Engine/Gr/GrStage.h"

namespace {

struct Rec {
    u32 colorOp, alphaOp, texFlags;
    i32 texLayer;
    bool operator==(const Rec& o) const {
        return colorOp == o.colorOp && alphaOp == o.alphaOp && texFlags == o.texFlags && texLayer == o.texLayer;
    }
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
    return os << "{" << r.colorOp << "," << r.alphaOp << ",0x" << std::hex << r.texFlags << std::dec << ","
              << r.texLayer << "}";
}

struct PassPlan {
    std::vector<Rec> recs;
    u32 lastPass;
};

// Plans every pass in turn, each allowed `capacity` records, the way the back
// end asks: pass q with the final counts of the passes before it.
std::vector<PassPlan> PlanAll(const std::vector<u32>& ops, const std::vector<u32>& flags, u32 capacity) {
    std::vector<PassPlan> out;
    u32 counts[16] = {};
    for (u32 pass = 0; pass < 16; ++pass) {
        GrStageDef stages[GR_STAGE_MAX + 2];
        for (auto& s : stages)
            s = GrStageDef{0xDEAD, 99, 99, 0xDEAD, 99, 99};
        counts[pass] = capacity;
        u32 last = 7;
        GrStagePlan(u32(ops.size()), ops.data(), flags.data(), pass, counts, stages, &last);
        EXPECT_LE(counts[pass], capacity);
        PassPlan plan{{}, last};
        for (u32 i = 0; i < counts[pass]; ++i)
            plan.recs.push_back(Rec{stages[i].colorOp, stages[i].alphaOp, stages[i].texFlags, stages[i].texLayer});
        // Nothing written past the pass's records.
        EXPECT_EQ(stages[counts[pass]].colorOp, 99u);
        out.push_back(plan);
        if (last)
            break;
    }
    return out;
}

constexpr u32 X = GR_TEXOP_FIRST_EFFECT;  // nothing to do in the channel
constexpr u32 END = GR_TEXOPS;

TEST(GrStage, OneLoadLayerTwoRecords) {
    auto plan = PlanAll({GR_TEXOP_LOAD}, {0}, 2);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].recs, (std::vector<Rec>{{0, X, 0, 0}, {0, END, 0, -1}}));
    EXPECT_EQ(plan[0].lastPass, 1u);
}

TEST(GrStage, LoadModulateModulateSplitsAtThreeRecords) {
    auto plan = PlanAll({0, 13, 13}, {0, 0, 0}, 3);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].recs, (std::vector<Rec>{{0, X, 0, 0}, {13, X, 0, 1}, {0, END, 0, -1}}));
    EXPECT_EQ(plan[0].lastPass, 0u);
    EXPECT_EQ(plan[1].recs, (std::vector<Rec>{{0, X, 0, 2}, {13, END, 0, -1}}));
    EXPECT_EQ(plan[1].lastPass, 1u);
}

TEST(GrStage, WireframeLayerGetsItsOwnPass) {
    auto plan = PlanAll({0, 13}, {0, GR_TEXFLAG_WIREFRAME}, 8);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].recs, (std::vector<Rec>{{0, X, 0, 0}, {0, END, 0, -1}}));
    EXPECT_EQ(plan[0].lastPass, 0u);
    EXPECT_EQ(plan[1].recs, (std::vector<Rec>{{0, X, GR_TEXFLAG_WIREFRAME, 1}, {13, END, GR_TEXFLAG_WIREFRAME, -1}}));
    EXPECT_EQ(plan[1].lastPass, 1u);
}

TEST(GrStage, AddOverNothingGroupsOnlyAddLayers) {
    // Add, Add form one group combined with the frame buffer through Add; the
    // Modulate layer cannot join it and follows in a pass of its own.
    auto plan = PlanAll({3, 3, 13}, {0, 0, 0}, 8);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].recs, (std::vector<Rec>{{0, X, 0, 0}, {3, X, 0, 1}, {3, END, 0, -1}}));
    EXPECT_EQ(plan[0].lastPass, 0u);
    EXPECT_EQ(plan[1].recs, (std::vector<Rec>{{0, X, 0, 2}, {13, END, 0, -1}}));
    EXPECT_EQ(plan[1].lastPass, 1u);
}

TEST(GrStage, PassCarryBitReachesLaterRecords) {
    auto plan = PlanAll({0, 13, 13}, {GR_TEXFLAG_PASS_CARRY, 0, 0}, 8);
    ASSERT_EQ(plan.size(), 1u);
    const u32 C = GR_TEXFLAG_PASS_CARRY;
    EXPECT_EQ(plan[0].recs, (std::vector<Rec>{{0, X, C, 0}, {13, X, C, 1}, {13, X, C, 2}, {0, END, C, -1}}));
}

TEST(GrStage, ExtraArgumentFoldedIntoTheGroupOp) {
    // Load, Modulate, Modulate-with-diffuse: the third layer's argument folds
    // into the Modulate group; its texture and argument go first, and the load
    // layer then combines through the reversed op.
    const u32 arg = GR_TEXFLAG_MODULATE_ARG | GR_TEXFLAG_ARG_COLOR_DIFFUSE;
    auto plan = PlanAll({0, 13, 13}, {0, 0, arg}, 8);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].recs, (std::vector<Rec>{{13, X, arg, 2}, {13, X, 0, 0}, {13, X, 0, 1}, {0, END, 0, -1}}));
}

TEST(GrStage, OwnStageArgumentOfTheOnlyLayer) {
    const u32 arg = GR_TEXFLAG_MODULATE_ARG | GR_TEXFLAG_ARG_COLOR_DIFFUSE;
    auto plan = PlanAll({0}, {arg}, 8);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].recs, (std::vector<Rec>{{13, X, arg, 0}, {0, END, 0, -1}}));
    EXPECT_EQ(plan[0].lastPass, 1u);
}

TEST(GrStage, AlphaOpsDriveTheAlphaChannel) {
    // Blend alpha has a reversed op above 15, so its group writes alpha too.
    auto plan = PlanAll({7}, {0}, 8);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].recs, (std::vector<Rec>{{0, 0, 0, 0}, {7, END, 0, -1}}));
}

// Load followed by n - 1 Modulate layers: up to the stage limit one pass, beyond
// it the rest continues in passes that modulate the frame buffer.
TEST(GrStage, LayerCountsUpToTheStageLimitAndBeyond) {
    for (u32 n = 1; n <= 20; ++n) {
        std::vector<u32> ops(n, 13);
        ops[0] = 0;
        std::vector<u32> flags(n, 0);
        auto plan = PlanAll(ops, flags, GR_STAGE_MAX);
        const u32 perPass = GR_STAGE_MAX - 1;
        const u32 passes = (n + perPass - 1) / perPass;
        ASSERT_EQ(plan.size(), passes) << "n=" << n;
        u32 layer = 0;
        for (u32 p = 0; p < passes; ++p) {
            const auto& recs = plan[p].recs;
            const u32 layers = std::min(perPass, n - layer);
            ASSERT_EQ(recs.size(), layers + 1) << "n=" << n << " pass " << p;
            for (u32 i = 0; i < layers; ++i)
                EXPECT_EQ(recs[i], (Rec{i ? 13u : 0u, X, 0, i32(layer + i)})) << "n=" << n << " pass " << p;
            EXPECT_EQ(recs.back(), (Rec{p ? 13u : 0u, END, 0, -1})) << "n=" << n << " pass " << p;
            EXPECT_EQ(plan[p].lastPass, p + 1 == passes ? 1u : 0u);
            layer += layers;
        }
    }
}

// Mixed groups: each row gives the ops, the capacity and the expected record
// count of every pass.
TEST(GrStage, PassSplitTable) {
    struct Case {
        std::vector<u32> ops;
        u32 capacity;
        std::vector<u32> counts;
    };
    const Case cases[] = {
        {{0}, 2, {2}},
        {{0, 13}, 2, {2, 2}},
        {{0, 13}, 3, {3}},
        {{0, 3, 3, 3}, 8, {5}},
        {{0, 3, 3, 3}, 3, {3, 3}},
        {{0, 3, 13}, 8, {4}},
        {{0, 3, 13}, 3, {3, 2}},
        {{3, 3, 3}, 2, {2, 2, 2}},
        {{13, 13}, 8, {3}},
        {{0, 7}, 8, {3}},
        {{0, 7, 7}, 8, {4}},
        {{0, 13, 13, 13, 13, 13, 13, 13, 13}, 8, {8, 3}},
    };
    for (const Case& c : cases) {
        auto plan = PlanAll(c.ops, std::vector<u32>(c.ops.size(), 0), c.capacity);
        std::vector<u32> counts;
        for (const auto& p : plan)
            counts.push_back(u32(p.recs.size()));
        EXPECT_EQ(counts, c.counts) << "first op " << c.ops[0] << " layers " << c.ops.size();
        EXPECT_EQ(plan.back().lastPass, 1u);
    }
}

TEST(GrStage, SamePlanOnEveryRun) {
    const std::vector<u32> ops = {0, 13, 13, 3, 3, 7, 13};
    const std::vector<u32> flags = {0, 0, GR_TEXFLAG_MODULATE_ARG | GR_TEXFLAG_ARG_COLOR_DIFFUSE, 0, 0, 0, 0};
    auto a = PlanAll(ops, flags, 4);
    auto b = PlanAll(ops, flags, 4);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].recs, b[i].recs);
}

}  // namespace
