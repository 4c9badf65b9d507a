// Texture-stage planning. Layers are taken in groups that one cascade of
// stages can combine: an optional leading load layer followed by layers of
// one mergeable op. Each group is emitted as up to three kinds of record (the
// extra argument of a layer that needs a stage of its own, the textures, the
// extra arguments folded into the group op) until the pass is full or the
// group cannot continue in the same pass.
#include "Engine/Gr/GrStage.h"

#include "Core/Basics/BitMath.h"
#include "Core/Basics/Error.h"

namespace {

// The op with source and destination exchanged; GR_TEXOPS when none exists.
constexpr u32 s_reversedOp[GR_TEXOP_FIRST_EFFECT] = {0, 18, 17, 3, 20, 19, 6, 22, 21, 10, 9, 12, 11, 13, 14, GR_TEXOPS};

u32 ReversedOp(u32 op) { return op < GR_TEXOP_FIRST_EFFECT ? s_reversedOp[op] : GR_TEXOPS; }
bool IsMergeableOp(u32 op) { return op == 3 || op == 4 || op == 6 || op == 13; }
// Layers of these ops can be combined with each other first and then blended with the frame buffer
// for the same result, so their group needs no leading load layer.
bool IsOrderFreeOp(u32 op) { return op == 3 || op == 13; }
bool CheckLoadOp(u32 op) { return op <= 2; }
// True for ops 1, 2, 4, 5, 7, 8, 11, 12, 15 and from 16 up. The emitters then repeat the colour op
// in alphaOp; otherwise alpha gets GR_TEXOP_FIRST_EFFECT.
bool OpDrivesAlpha(u32 op) { return op >= 16 || ReversedOp(op) >= 16 || op == 11 || op == 12; }

constexpr u32 GROUP_MAX = 32;  // layers of one group (one bit each)

// Work left in the current group. Bit i stands for layer first + i and is cleared once its record
// is emitted. A textured layer with an extra argument is in both texture and extra, so its
// argument can follow in a later record or even the next pass.
struct GrStageBits {
    u32 texture = 0;             // textured layers
    u32 argOnly = 0;             // layers that stand only for their extra argument
    u32 extra = 0;               // textured layers with an extra argument
    u32 nonCommutativeColor = 0; // the layer whose argument needs a stage of its own
    u32 count = 0;               // layers in the group
    bool Empty() const { return !(texture | argOnly | extra | nonCommutativeColor); }
};

struct GrStageState {
    u32 layerCount;
    const u32* texOp;
    const u32* texFlags;
    u32 pass;
    u32* stageCount;
    GrStageDef* stages;
    u32 currentPass = 0;
    u32 currentStage = 0;
    u32 sticky = 0;       // GR_TEXFLAG_PASS_CARRY once any record carried it
    u32 stickyWire = 0;   // GR_TEXFLAG_WIREFRAME within the current pass
    u32 first = 0;
    u32 groupOp = 0;
    u32 loadReversedOp = GR_TEXOP_LOAD;
    bool wireBreak = false;

    u32 Capacity() const { return stageCount[currentPass]; }
    // True while a record besides the terminator fits.
    bool Room() const { return currentStage + 1 < Capacity(); }
};

// Takes layers from state.first until one cannot join; the first is always taken. With ops {0, 13,
// 13, 3} base is 1, both layers of op 13 join and op 3 ends the group at count 3. With {4, 4}
// there is no load layer and op 4 depends on order, so count is 1.
void CollectGroup(GrStageState& state, GrStageBits& bits) {
    bits = GrStageBits{};
    const u32 first = state.first;
    const u32 base = CheckLoadOp(state.texOp[first]) ? 1 : 0;
    for (u32 i = 0; first + i < state.layerCount && i < GROUP_MAX; ++i) {
        const u32 layer = first + i;
        const u32 flags = state.texFlags[layer];
        const u32 op = state.texOp[layer];
        // A wireframe layer may only open a group; wireBreak makes the planner close the pass once
        // the layers collected before it are placed.
        if (i > 0 && (flags & GR_TEXFLAG_WIREFRAME)) {
            state.wireBreak = true;
            break;
        }
        const u32 extraOp = GrStageExtraArgOp(flags);
        bool ownStage = false;
        if (extraOp != GR_TEXOPS) {
            // An argument folds when it uses the group's own mergeable op and its layer comes
            // after the one that sets that op; it is then just one more term of the cascade.
            const bool folds = base < i && extraOp == state.texOp[first + base] && IsMergeableOp(extraOp);
            if (!folds) {
                ownStage = true;
                if (bits.nonCommutativeColor)
                    break;
                // This layer would run before the earlier ones, so its op must have a reversed
                // form.
                if (i > 0 && ReversedOp(op) == GR_TEXOPS)
                    break;
            }
        }
        if (i > base) {
            const u32 baseOp = state.texOp[first + base];
            if (op != baseOp || !IsMergeableOp(op) || (!base && !IsOrderFreeOp(op)))
                break;
        }
        const u32 bit = 1u << i;
        if (flags & GR_TEXFLAG_TEXTURE_IDENTITY) {
            ASSERTMSG(extraOp != GR_TEXOPS, "colorOp != GR_TEXOPS");
            bits.argOnly |= bit;
        } else {
            bits.texture |= bit;
            if (extraOp != GR_TEXOPS)
                bits.extra |= bit;
            if (ownStage)
                bits.nonCommutativeColor |= bit;
        }
        bits.count = i + 1;
    }
}

// Adds one record to the pass. For passes before the requested one only the counters and sticky
// flags change, which keeps the replay in step without touching the output.
void Emit(GrStageState& state, u32 colorOp, u32 alphaOp, u32 flags, i32 layer) {
    if (state.currentPass == state.pass) {
        GrStageDef& rec = state.stages[state.currentStage];
        rec.colorOp = colorOp;
        rec.alphaOp = alphaOp;
        rec.texFlags = flags | state.stickyWire | state.sticky;
        rec.texLayer = layer;
    }
    ++state.currentStage;
    state.sticky |= flags & GR_TEXFLAG_PASS_CARRY;
    state.stickyWire |= flags & GR_TEXFLAG_WIREFRAME;
}

// Combines a layer's texture with its own argument in stage 0. A load layer before it in the group
// then arrives second and must use the reversed op. For ops {0, 4}, the second with
// GR_TEXFLAG_MODULATE_ARG, this emits op 13 for layer 1, and EmitTexture places layer 0 with op
// 20.
bool EmitExtraArg(GrStageState& state, GrStageBits& bits) {
    if (state.currentStage != 0 || !(bits.texture & bits.extra) || !state.Room())
        return false;
    u32 x;
    if (bits.nonCommutativeColor) {
        ASSERTMSG(bits.nonCommutativeColor == BitMathIsolateLowBit(bits.nonCommutativeColor),
                  "bits->nonCommutativeColor == MathLowBitValue(bits->nonCommutativeColor)");
        ASSERTMSG(bits.nonCommutativeColor & bits.texture, "bits->nonCommutativeColor & bits->texture");
        x = BitMathLowBit(bits.nonCommutativeColor);
    } else {
        const u32 candidates = bits.texture & bits.extra;
        x = BitMathLowBit(candidates);
    }
    const u32 layer = state.first + x;
    bool setNow = false;
    if (x != 0 && CheckLoadOp(state.texOp[state.first])) {
        const u32 r = ReversedOp(state.texOp[layer]);
        ASSERTMSG(r != GR_TEXOPS, "loadReversedOp != GR_TEXOPS");
        if (r >= 16 && state.Capacity() < 2)
            return false;
        state.loadReversedOp = r;
        setNow = true;
    }
    const u32 flags = state.texFlags[layer];
    const u32 colorOp = GrStageExtraArgOp(flags);
    const bool alpha = (setNow && OpDrivesAlpha(state.loadReversedOp)) || OpDrivesAlpha(state.groupOp);
    Emit(state, colorOp, alpha ? colorOp : GR_TEXOP_FIRST_EFFECT, flags, i32(layer));
    const u32 bit = 1u << x;
    bits.texture &= ~bit;
    bits.extra &= ~bit;
    bits.nonCommutativeColor &= ~bit;
    return true;
}

// Places the lowest waiting layer, leaving the one that needs stage 0 to EmitExtraArg. The layer's
// extra bit stays set, so EmitArgOnly can append the argument afterwards.
bool EmitTexture(GrStageState& state, GrStageBits& bits) {
    if (!state.Room())
        return false;
    const u32 candidates = (bits.texture | bits.argOnly) & ~bits.nonCommutativeColor;
    if (!candidates)
        return false;
    const u32 x = BitMathLowBit(candidates);
    const u32 layer = state.first + x;
    const u32 bit = 1u << x;
    const u32 layerOp = state.texOp[layer];
    // The first record just loads, whatever the layer's op is; the blend with the frame buffer is
    // carried by groupOp in the terminator.
    u32 colorOp = GR_TEXOP_LOAD;
    if (state.currentStage != 0) {
        ASSERTMSG(CheckLoadOp(layerOp) || state.currentStage != 1 || state.loadReversedOp == GR_TEXOP_LOAD,
                  "CheckLoadOp(colorOp) || state->currentStage != 1 || state->loadReversedOp == GR_TEXOP_LOAD");
        colorOp = layerOp == GR_TEXOP_LOAD ? state.loadReversedOp : layerOp;
    }
    const bool alpha = state.currentStage == 0 && OpDrivesAlpha(state.groupOp);
    const bool textured = (bits.texture & bit) != 0;
    Emit(state, colorOp, alpha ? colorOp : GR_TEXOP_FIRST_EFFECT, state.texFlags[layer], textured ? i32(layer) : -1);
    if (textured)
        bits.texture &= ~bit;
    else
        bits.argOnly &= ~bit;
    return true;
}

// Appends an argument as a record without a texture. It waits until the group's textures are
// placed, and also while a swapped load layer is still due in stage 1.
bool EmitArgOnly(GrStageState& state, GrStageBits& bits) {
    if (!state.Room() || (bits.texture & ~bits.nonCommutativeColor))
        return false;
    if (state.currentStage == 1 && state.loadReversedOp != GR_TEXOP_LOAD)
        return false;
    const u32 candidates = bits.extra & ~bits.nonCommutativeColor;
    if (!candidates)
        return false;
    const u32 x = BitMathLowBit(candidates);
    const u32 layer = state.first + x;
    const u32 flags = state.texFlags[layer];
    const u32 extraOp = GrStageExtraArgOp(flags);
    u32 colorOp = extraOp;
    // The layer's texture went into an earlier pass, so the argument opens this one: it is loaded,
    // and its op becomes the blend with the frame buffer, such as op 7 for GR_TEXFLAG_DXTL.
    if (state.currentStage == 0) {
        ASSERTMSG(extraOp == 3 || extraOp == 7 || extraOp == 13 || extraOp == 14,
                  "layerFlags & GR_TEXFLAG_MODULATE_2X_ARG");
        state.groupOp = extraOp;
        colorOp = GR_TEXOP_LOAD;
    }
    const bool alpha = state.currentStage == 0 && OpDrivesAlpha(state.groupOp);
    Emit(state, colorOp, alpha ? colorOp : GR_TEXOP_FIRST_EFFECT, flags, -1);
    const u32 bit = 1u << x;
    bits.argOnly &= ~bit;
    bits.extra &= ~bit;
    bits.nonCommutativeColor &= ~bit;
    return true;
}

}  // namespace

bool GrStageIsAlphaOp(u32 op) { return op == 1 || op == 2 || op == 4 || op == 5 || op == 7 || op == 8; }

bool GrStageIsEffectOp(u32 op) { return op >= GR_TEXOP_FIRST_EFFECT; }

u32 GrStageExtraArgOp(u32 texFlags) {
    if (texFlags & GR_TEXFLAG_ADD_ARG)
        return GR_TEXOP_ADD;
    if (texFlags & GR_TEXFLAG_DXTL)
        return GR_TEXOP_BLEND_ALPHA;
    if (texFlags & GR_TEXFLAG_MODULATE_ARG)
        return GR_TEXOP_MODULATE;
    if (texFlags & GR_TEXFLAG_MODULATE_2X_ARG)
        return GR_TEXOP_MODULATE_2X;
    return GR_TEXOPS;
}

// Replays the plan from pass 0, as nothing is kept between calls. For ops {0, 13, 13} without
// arguments and three records allowed, pass 0 loads layer 0, applies op 13 to layer 1 and ends.
// Pass 1 loads layer 2 and ends with op 13, giving a count of 2 and *lastPass 1.
void GrStagePlan(u32 layerCount, const u32* texOp, const u32* texFlags, u32 pass, u32* stageCount,
                 GrStageDef* stages, u32* lastPass) {
    ASSERTMSG(layerCount, "layerCount");
    *lastPass = 0;
    GrStageState state;
    state.layerCount = layerCount;
    state.texOp = texOp;
    state.texFlags = texFlags;
    state.pass = pass;
    state.stageCount = stageCount;
    state.stages = stages;

    GrStageBits bits;
    bool lastGroup = false;
    bool needGroup = true;
    for (;;) {
        if (needGroup) {
            needGroup = false;
            state.wireBreak = false;
            if (state.first >= layerCount) {
                // Nothing left to place: close the pass as the last one.
                bits = GrStageBits{};
                lastGroup = true;
            } else {
                CollectGroup(state, bits);
                if (state.currentStage == 0)
                    state.groupOp = texOp[state.first];
                state.loadReversedOp = GR_TEXOP_LOAD;
                lastGroup = state.first + bits.count >= layerCount;
                if (bits.Empty()) {
                    state.first += bits.count ? bits.count : 1;
                    needGroup = true;
                    continue;
                }
            }
        }

        bool emitted = false;
        emitted |= EmitExtraArg(state, bits);
        emitted |= EmitTexture(state, bits);
        emitted |= EmitArgOnly(state, bits);

        const u32 rest = bits.extra | bits.texture;
        const u32 op = state.groupOp;
        // The pass closes when only the terminator's slot is free, when what remains needs stage
        // 0, when the blend op forbids more, when the layers run out, or at a wireframe layer. Ops
        // 3 and 13 end it once their group is placed, so only a pass with blend op 0 to 2 takes
        // another group.
        bool end = state.currentStage + 1 >= state.Capacity() ||
                   (bits.nonCommutativeColor && !(rest & ~bits.nonCommutativeColor)) ||
                   !(op <= 3 || op == 13) ||
                   ((op == 3 || op == 13) && !rest) ||
                   (lastGroup && !rest) ||
                   (state.wireBreak && !rest) ||
                   state.stickyWire;
        // A group that can place nothing more in this pass ends it rather
        // than loop.
        if (!end && !emitted && !bits.Empty())
            end = true;
        if (!end) {
            if (bits.Empty()) {
                state.first += bits.count;
                needGroup = true;
            }
            continue;
        }

        // Pass end.
        if (state.currentPass == pass) {
            GrStageDef& rec = stages[state.currentStage];
            rec.colorOp = state.groupOp;
            rec.alphaOp = GR_TEXOPS;
            rec.texFlags = state.stickyWire | state.sticky;
            rec.texLayer = -1;
        }
        ++state.currentStage;
        bits.argOnly &= ~1u;
        if (state.currentPass == pass) {
            stageCount[pass] = state.currentStage;
        } else {
            // An earlier count serves as that pass's capacity here, so the replay must land on
            // exactly the same number.
            ASSERTMSG(state.currentStage == stageCount[state.currentPass],
                      "(state.currentPass == state.pass) || (state.currentStage == stageCount[state.currentPass])");
        }
        // What is left of the group blends over the finished pass with the op of its last layer,
        // not with the load that opened it. The count is 0 once the layers have run out.
        if (bits.count)
            state.groupOp = texOp[state.first + bits.count - 1];
        state.currentStage = 0;
        state.loadReversedOp = GR_TEXOP_LOAD;
        state.stickyWire = 0;
        state.wireBreak = false;
        const bool last = !rest && lastGroup;
        *lastPass = last ? 1 : 0;
        // When the layers end before the requested pass, *lastPass is 1 and stageCount[pass] and
        // stages stay as the caller set them.
        const u32 ended = state.currentPass++;
        if (ended == pass || last)
            return;
        if (bits.Empty()) {
            state.first += bits.count;
            needGroup = true;
        }
    }
}
