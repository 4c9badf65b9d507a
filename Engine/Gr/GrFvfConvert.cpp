// Vertex conversion: the generic converter, the fast-path templates and the
// registry that maps (destination, source, transform) to a fast path.
//
// Fast paths and the generic converter share the per-component helpers below,
// so both produce the same bytes for the same key.
#include "Engine/Gr/GrFvfConvert.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Engine/Gr/GrPerf.h"

namespace {

// ---------------------------------------------------------------------------
// Per-component helpers

inline void LoadFloat3(float v[3], const byte* p) { std::memcpy(v, p, 12); }
// Goes through memcpy, as LoadFloat3 does, because a vertex is raw bytes: a cast to float* would
// assume an alignment and an object type the buffer does not promise.
inline void StoreFloat3(byte* p, const float v[3]) { std::memcpy(p, v, 12); }

// Takes m as three rows of four floats with the translation in m[3], m[7] and m[11]. The result is
// built in r and stored last, so out may be the same address as in.
inline void TransformPoint(byte* out, const byte* in, const float* m) {
    float v[3], r[3];
    LoadFloat3(v, in);
    r[0] = m[0] * v[0] + m[1] * v[1] + m[2] * v[2] + m[3];
    r[1] = m[4] * v[0] + m[5] * v[1] + m[6] * v[2] + m[7];
    r[2] = m[8] * v[0] + m[9] * v[1] + m[10] * v[2] + m[11];
    StoreFloat3(out, r);
}

// For directions: the same rows as TransformPoint but without the fourth column, so translation
// has no effect. The result is not renormalised, so a scale in the matrix carries through to the
// output.
inline void TransformVector(float r[3], const byte* in, const float* m) {
    float v[3];
    LoadFloat3(v, in);
    r[0] = m[0] * v[0] + m[1] * v[1] + m[2] * v[2];
    r[1] = m[4] * v[0] + m[5] * v[1] + m[6] * v[2];
    r[2] = m[8] * v[0] + m[9] * v[1] + m[10] * v[2];
}

inline u32 PackFloat3(const float v[3]) { return GrFvfPackVector(float3{v[0], v[1], v[2]}); }

// Packed tangent frame from source normal, tangent and bitangent, optionally
// transformed first.
inline void PackFrame(byte* out, const byte* n, const byte* t, const byte* b, const float* m) {
    // Fixes the order of the packed words: normal, tangent, bitangent. A normal of (0, 0, 1)
    // becomes 0x8080ff, as 0 packs to 128 and 1 to 255.
    const byte* in[3] = {n, t, b};
    u32 words[3];
    for (int k = 0; k < 3; ++k) {
        float v[3];
        // A null m means the conversion does not transform. With a matrix the vectors must still
        // lie in [-1, 1] afterwards, since the packing wraps beyond that.
        if (m)
            TransformVector(v, in[k], m);
        else
            LoadFloat3(v, in[k]);
        words[k] = PackFloat3(v);
    }
    std::memcpy(out, words, 12);
}

// Blended skinning matrix: sum of (weight k / 255) x transforms[group k].
// Zero weights are skipped, so their group bytes are never read as indices.
inline const float* BlendMatrix(GrTransformMatrix* blend, const byte* weights, const byte* groups,
                                const GrTransformMatrix* transforms) {
    // Treats the matrix as 12 consecutive floats, the three rows of four that TransformPoint and
    // TransformVector read.
    float* out = &blend->m[0][0];
    bool first = true;
    u32 flags = 0;
    for (int k = 0; k < 4; ++k) {
        if (!weights[k])
            continue;
        // Weights are bytes, so 255 stands for 1. Weights 128 and 127 give 128/255 + 127/255 = 1,
        // which keeps the translation at full strength; a smaller sum scales the whole matrix
        // down.
        const float scale = float(weights[k]) / 255.0f;
        const GrTransformMatrix& t = transforms[groups[k]];
        const float* in = &t.m[0][0];
        // The first weight used assigns and the later ones add, because the caller's blend matrix
        // is not cleared and still holds the previous vertex's result.
        if (first) {
            for (int e = 0; e < 12; ++e)
                out[e] = scale * in[e];
            first = false;
        } else {
            for (int e = 0; e < 12; ++e)
                out[e] = out[e] + scale * in[e];
        }
        // The blend carries the flags of each matrix that contributed; those of skipped groups
        // stay out.
        flags |= t.flags;
    }
    if (first)
        std::memset(out, 0, 12 * sizeof(float));
    blend->flags = flags;
    return out;
}

// The matrix of one source vertex when transforming.
inline const float* SelectMatrix(GrTransformMatrix* blend, const byte* vertex, u32 sourceFvf,
                                 const GrTransformMatrix* transforms) {
    // Weights are tested first because they change how the group component is read: four byte
    // indices, one per weight, instead of a single index. A weighted format must also have the
    // group bit, or the offset taken for it would be meaningless.
    if (sourceFvf & GR_FVF_WEIGHTS) {
        const byte* weights = vertex + GrFvfOffsetOf(sourceFvf, GR_FVF_WEIGHTS);
        const byte* groups = vertex + GrFvfOffsetOf(sourceFvf, GR_FVF_GROUP);
        return BlendMatrix(blend, weights, groups, transforms);
    }
    if (sourceFvf & GR_FVF_GROUP)
        return &transforms[vertex[GrFvfOffsetOf(sourceFvf, GR_FVF_GROUP)]].m[0][0];
    // Without groups the whole source uses matrix 0, so the caller must pass at least one.
    return &transforms[0].m[0][0];
}

inline void Copy(byte* out, const byte* in, u32 bytes) { std::memcpy(out, in, bytes); }
inline void Zero(byte* out, u32 bytes) { std::memset(out, 0, bytes); }

// The three components a packed frame is built from; all of them must be present. The same mask
// tells which single components are directions when transforming.
constexpr u32 FRAME_SOURCE = GR_FVF_NORMAL | GR_FVF_TANGENT | GR_FVF_BITANGENT;

// ---------------------------------------------------------------------------
// Fast paths: the same rules with every presence test resolved at compile time.

template <u32 D, u32 S, u32 T>
class CFvfConverter final : public CFvfInterface {
public:
    // The template arguments double as the registry key, so the code compiled here and the key it
    // is found under cannot drift apart.
    CFvfConverter() : CFvfInterface(D, S, T) {}

    void Convert(byte* dest, const byte* destTerm, const byte* source, u32 count,
                 const GrTransformMatrix* transforms) const override {
        // Once positions are transformed by their group's matrix, a kept index would invite a
        // second transform, so such a destination carries neither groups nor weights.
        static_assert(!T || !(D & (GR_FVF_WEIGHTS | GR_FVF_GROUP)), "transform drops groups");
        static_assert(!(S & GR_FVF_WEIGHTS) || (S & GR_FVF_GROUP), "weights need groups");
        // Strides are compile-time constants. For D = 0x0009 and S = 0x0109, DS is 12 + 12 = 24
        // and SS is 24 + 8 = 32, and the source's texture set is stepped over.
        constexpr u32 DS = GrFvfGetSize(D), SS = GrFvfGetSize(S);
        constexpr u32 DT = GR_FVF_TEXCOORD_COUNT(D), ST = GR_FVF_TEXCOORD_COUNT(S);
        // Sets present on both sides are copied and the remaining destination sets are zeroed. D =
        // 0x0709 with S = 0x0309 gives DT = 3, ST = 2 and COMMON_T = 2: 16 bytes are copied to
        // offset 24 and 8 bytes zeroed at offset 40.
        constexpr u32 COMMON_T = DT < ST ? DT : ST;
        GrTransformMatrix blend;
        float local[12];
        for (u32 i = 0; i < count; ++i, dest += DS, source += SS) {
            const float* m = nullptr;
            if constexpr (T != 0) {
                // A local copy: stores into dest cannot alias it, so the
                // elements stay in registers across the vertex.
                std::memcpy(local, SelectMatrix(&blend, source, S, transforms), sizeof(local));
                m = local;
            }
            // The calls for components absent from D compile to nothing. Each one finds its own
            // offset from the masks, so the order of these calls does not affect the layout.
            Component<GR_FVF_POSITION, 12>(dest, source, m);
            Component<GR_FVF_WEIGHTS, 4>(dest, source, m);
            Component<GR_FVF_GROUP, 4>(dest, source, m);
            Component<GR_FVF_NORMAL, 12>(dest, source, m);
            Component<GR_FVF_DIFFUSE, 4>(dest, source, m);
            Component<GR_FVF_TANGENT, 12>(dest, source, m);
            Component<GR_FVF_BITANGENT, 12>(dest, source, m);
            if constexpr ((D & GR_FVF_TANGENT_FRAME) != 0) {
                byte* out = dest + GrFvfOffsetOf(D, GR_FVF_TANGENT_FRAME);
                // A frame that is already packed is copied as it stands, in preference to building
                // one. The order of these tests must match BuildOps, or the two converters would
                // differ for the same key.
                if constexpr ((S & GR_FVF_TANGENT_FRAME) != 0)
                    Copy(out, source + GrFvfOffsetOf(S, GR_FVF_TANGENT_FRAME), 12);
                else if constexpr ((S & FRAME_SOURCE) == FRAME_SOURCE)
                    PackFrame(out, source + GrFvfOffsetOf(S, GR_FVF_NORMAL),
                              source + GrFvfOffsetOf(S, GR_FVF_TANGENT),
                              source + GrFvfOffsetOf(S, GR_FVF_BITANGENT), m);
                else
                    Zero(out, 12);
            }
            if constexpr (COMMON_T != 0)
                Copy(dest + GrFvfGetTexCoordOffset(D), source + GrFvfGetTexCoordOffset(S),
                     8 * COMMON_T);
            if constexpr (DT > COMMON_T)
                Zero(dest + GrFvfGetTexCoordOffset(D) + 8 * COMMON_T, 8 * (DT - COMMON_T));
        }
        // Catches a caller whose destination stride or count disagrees with D: after count steps
        // of DS bytes, dest must have landed exactly on the end the caller computed.
        ASSERT(dest == destTerm);
    }

private:
    // Handles one component of a fixed size: skipped when D lacks it, zeroed when only S lacks it,
    // otherwise transformed or copied. BuildOps makes the same choice at run time, so a change to
    // the rules belongs in both.
    template <u32 BIT, u32 BYTES>
    static void Component(byte* dest, const byte* source, const float* m) {
        if constexpr ((D & BIT) != 0) {
            byte* out = dest + GrFvfOffsetOf(D, BIT);
            if constexpr ((S & BIT) == 0) {
                Zero(out, BYTES);
            } else {
                const byte* in = source + GrFvfOffsetOf(S, BIT);
                // Positions need the translation and directions must not get it, hence two
                // branches. Other components, such as the colour, are copied even when
                // transforming.
                if constexpr (T != 0 && BIT == GR_FVF_POSITION) {
                    TransformPoint(out, in, m);
                } else if constexpr (T != 0 && (BIT & FRAME_SOURCE) != 0) {
                    float v[3];
                    TransformVector(v, in, m);
                    StoreFloat3(out, v);
                } else {
                    Copy(out, in, BYTES);
                }
            }
        }
    }
};

// ---------------------------------------------------------------------------
// Registry: 8 slots at first, doubling while a slot holds 4 or more
// converters, up to 1024 slots.

constexpr u32 FVF_TABLE_INITIAL_SLOTS = 8;

// The table links converters through their own m_hashLink member, so an entry is the converter
// object itself and must leave the table before its memory goes.
class CFvfConverterTable : public THash<CFvfInterface, CFvfHashKey> {
public:
    CFvfConverterTable() { Init(LIST_LINK_OFFSET(CFvfInterface, m_hashLink), FVF_TABLE_INITIAL_SLOTS); }
};

// Built before the first converter (whose constructor asks for it), so it is
// destroyed after the last one.
CFvfConverterTable& Table() {
    // A function-local static is built on first use, so the table exists whichever converter is
    // constructed first.
    static CFvfConverterTable s_table;
    return s_table;
}

// Kept in step by the constructor and destructor of CFvfInterface.
u32 s_converterCount = 0;

// ---------------------------------------------------------------------------
// Generic converter

enum EFvfOp : u32 {
    FVF_OP_COPY,
    FVF_OP_ZERO,
    FVF_OP_POINT,
    FVF_OP_VECTOR,
    FVF_OP_PACK,
};

// One step of the generic converter, applied to each vertex. Offsets are relative to the start of
// a vertex; sourceOffset is unused for zeroing and packing, and packing takes its three source
// offsets from GrFvfConvertGeneric.
struct FvfOp {
    u32 op;
    u32 destOffset;
    u32 sourceOffset;
    u32 bytes;
};

// Must hold the largest list BuildOps can produce: eight components plus one copy and one zero for
// texture sets, 10 in all.
constexpr u32 FVF_MAX_OPS = 16;

// Resolves every presence test once for the pair.
u32 BuildOps(FvfOp* ops, u32 destFvf, u32 sourceFvf, u32 transform) {
    u32 n = 0;
    // Component sizes indexed by bit number, position first and packed frame last. They must agree
    // with the sizes behind GrFvfGetSize, or an operation would run into the next component.
    static const u32 s_bytes[8] = {12, 4, 4, 12, 4, 12, 12, 12};
    for (u32 bit = 0; bit < 8; ++bit) {
        const u32 field = 1u << bit;
        if (!(destFvf & field))
            continue;
        // Operations are added in bit order, so they write the destination vertex from front to
        // back and leave no component out.
        FvfOp& op = ops[n++];
        op.destOffset = GrFvfOffsetOf(destFvf, field);
        op.bytes = s_bytes[bit];
        op.sourceOffset = 0;
        if (sourceFvf & field) {
            op.sourceOffset = GrFvfOffsetOf(sourceFvf, field);
            if (transform && field == GR_FVF_POSITION)
                op.op = FVF_OP_POINT;
            else if (transform && (field & FRAME_SOURCE))
                op.op = FVF_OP_VECTOR;
            else
                op.op = FVF_OP_COPY;
        } else if (field == GR_FVF_TANGENT_FRAME && (sourceFvf & FRAME_SOURCE) == FRAME_SOURCE) {
            op.op = FVF_OP_PACK;
        } else {
            op.op = FVF_OP_ZERO;
        }
    }
    const u32 destSets = GR_FVF_TEXCOORD_COUNT(destFvf), sourceSets = GR_FVF_TEXCOORD_COUNT(sourceFvf);
    // The texture sets are contiguous from set 0, so a single copy covers the shared ones and a
    // single zero covers the rest.
    const u32 common = destSets < sourceSets ? destSets : sourceSets;
    if (common)
        ops[n++] = FvfOp{FVF_OP_COPY, GrFvfGetTexCoordOffset(destFvf), GrFvfGetTexCoordOffset(sourceFvf),
                         8 * common};
    if (destSets > common)
        ops[n++] = FvfOp{FVF_OP_ZERO, GrFvfGetTexCoordOffset(destFvf) + 8 * common, 0,
                         8 * (destSets - common)};
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------

CFvfInterface::CFvfInterface(u32 destFvf, u32 sourceFvf, u32 transform)
    : CFvfHashKey{destFvf, sourceFvf, transform} {
    // Rejects keys ConvertFvf cannot ask for: it turns the transform on whenever the source has
    // groups and the destination has none.
    ASSERT(transform || (destFvf & GR_FVF_GROUP) || !(sourceFvf & GR_FVF_GROUP));
    // Runs while the derived converter is still under construction. That is enough for the table,
    // which needs the key fields and the link, but Convert must not be called through it yet.
    Table().Insert(this, GetHash());
    ++s_converterCount;
}

CFvfInterface::~CFvfInterface() {
    Table().Remove(this);
    --s_converterCount;
}

const CFvfInterface* GrFvfConverterTableLookup(const CFvfHashKey& key) { return Table().Find(key); }

u32 GrFvfConverterTableGetCount() { return s_converterCount; }

u32 GrFvfConverterTableGetSlotCount() { return Table().SlotCount(); }

// Keeps counting after the array is full, so a call with maxKeys 0 writes nothing and tells how
// large an array to provide.
u32 GrFvfConverterTableGetKeys(CFvfHashKey* keys, u32 maxKeys) {
    const CFvfConverterTable& table = Table();
    u32 n = 0;
    // Assigning *c keeps just the key part of the converter.
    for (const CFvfInterface* c = table.Head(); c; c = table.Next(c), ++n)
        if (n < maxKeys)
            keys[n] = *c;
    return n;
}

void GrFvfConvertGeneric(void* dest, u32 destFvf, const void* source, u32 sourceFvf, u32 count,
                         const GrTransformMatrix* transforms, u32 transform) {
    // The same limits the fast paths check at compile time, plus the need for matrices, which
    // SelectMatrix reads without a null test.
    if (transform) {
        ASSERT(!(destFvf & GR_FVF_WEIGHTS));
        ASSERT(!(destFvf & GR_FVF_GROUP));
        ASSERT(transforms);
        if (sourceFvf & GR_FVF_WEIGHTS)
            ASSERT(sourceFvf & GR_FVF_GROUP);
    }
    FvfOp ops[FVF_MAX_OPS];
    const u32 opCount = BuildOps(ops, destFvf, sourceFvf, transform);
    const u32 destStride = GrFvfGetSize(destFvf), sourceStride = GrFvfGetSize(sourceFvf);
    // These offsets are used by the pack operation alone, which BuildOps issues when all three
    // components exist; 0 is a filler for the other cases.
    const u32 normalOffset = (sourceFvf & GR_FVF_NORMAL) ? GrFvfOffsetOf(sourceFvf, GR_FVF_NORMAL) : 0;
    const u32 tangentOffset = (sourceFvf & GR_FVF_TANGENT) ? GrFvfOffsetOf(sourceFvf, GR_FVF_TANGENT) : 0;
    const u32 bitangentOffset =
        (sourceFvf & GR_FVF_BITANGENT) ? GrFvfOffsetOf(sourceFvf, GR_FVF_BITANGENT) : 0;
    byte* out = static_cast<byte*>(dest);
    const byte* in = static_cast<const byte*>(source);
    GrTransformMatrix blend;
    for (u32 i = 0; i < count; ++i, out += destStride, in += sourceStride) {
        // Chosen anew for each vertex, since group and weights can differ from one to the next.
        // blend is scratch space that m may point into, so m holds for this vertex only.
        const float* m = transform ? SelectMatrix(&blend, in, sourceFvf, transforms) : nullptr;
        for (u32 k = 0; k < opCount; ++k) {
            const FvfOp& op = ops[k];
            switch (op.op) {
            case FVF_OP_COPY:
                Copy(out + op.destOffset, in + op.sourceOffset, op.bytes);
                break;
            case FVF_OP_ZERO:
                Zero(out + op.destOffset, op.bytes);
                break;
            case FVF_OP_POINT:
                TransformPoint(out + op.destOffset, in + op.sourceOffset, m);
                break;
            case FVF_OP_VECTOR: {
                float v[3];
                TransformVector(v, in + op.sourceOffset, m);
                StoreFloat3(out + op.destOffset, v);
                break;
            }
            case FVF_OP_PACK:
                PackFrame(out + op.destOffset, in + normalOffset, in + tangentOffset,
                          in + bitangentOffset, m);
                break;
            NO_DEFAULT_CASE(op.op);
            }
        }
    }
}

void ConvertFvf(void* dest, u32 destStart, u32 destFvf, const void* source, u32 sourceFvf, u32 count,
                const GrTransformMatrix* combinedTransforms, u32 transform) {
    const u32 stride = GrFvfGetSize(destFvf);
    // The start is widened to size_t before multiplying, so a large vertex index does not overflow
    // 32 bits.
    byte* out = static_cast<byte*>(dest) + std::size_t(destStart) * stride;
    // Equal formats without a transform are one block copy, groups included, and need no entry in
    // the registry. The count test matters because memcpy must not get null pointers, even for
    // zero bytes.
    if (destFvf == sourceFvf && !transform) {
        if (count)
            std::memcpy(out, source, std::size_t(count) * stride);
        return;
    }
    const GrTransformMatrix* combinedTransform = combinedTransforms;
    // Reduces the flag to 0 or 1, as keys are compared exactly, and turns it on when groups are
    // dropped: their matrices must be applied before the index is lost. Source 0x010d to
    // destination 0x0109 with transform 0 looks up (0x0109, 0x010d, 1).
    transform = (transform || ((sourceFvf & GR_FVF_GROUP) && !(destFvf & GR_FVF_GROUP))) ? 1 : 0;
    ASSERT(!transform || !(destFvf & GR_FVF_GROUP));
    ASSERT(!transform || combinedTransform);

    const CFvfHashKey key{destFvf, sourceFvf, transform};
    if (const CFvfInterface* converter = GrFvfConverterTableLookup(key)) {
        const byte* destTerm = static_cast<byte*>(dest) + (std::size_t(destStart) + count) * stride;
        converter->Convert(out, destTerm, static_cast<const byte*>(source), count, combinedTransforms);
        return;
    }

    // GrFvfToString requires at least 10 characters; 16 leaves room.
    char sourceLetters[16], destLetters[16];
    GrFvfToString(sourceLetters, sizeof(sourceLetters), sourceFvf);
    GrFvfToString(destLetters, sizeof(destLetters), destFvf);
    GrLogThrottled(__FILE__, __LINE__, u"ConvertFvf(): No fast path for conversion from '%S' to '%S' transform %s",
                   sourceLetters, destLetters, transform ? u"true" : u"false");
    // Tested after the log call, so a missing fast path is reported even when there is nothing to
    // convert.
    if (!count)
        return;
    GrFvfConvertGeneric(out, destFvf, source, sourceFvf, count, combinedTransforms, transform);
}

// Passing transform 0 does not rule a transform out: ConvertFvf still applies one when the source
// has groups and the destination has none, and then the matrices must not be null.
void DdiFvfConvert(void* dest, u32 destFvf, const void* source, u32 sourceFvf, u32 count,
                   const GrTransformMatrix* combinedTransforms) {
    ConvertFvf(dest, 0, destFvf, source, sourceFvf, count, combinedTransforms, 0);
}

void DdiFvfComputeVertexDepths(float* depths, const void* vertices, u32 sourceFvf, u32 count,
                               const float4* planes) {
    ASSERT(sourceFvf & GR_FVF_POSITION);
    // Without weights the group follows the 12-byte position directly, which is why the loop can
    // read it at offset 12 for any accepted format.
    ASSERT(!(sourceFvf & GR_FVF_WEIGHTS));
    const u32 stride = GrFvfGetSize(sourceFvf);
    const bool grouped = (sourceFvf & GR_FVF_GROUP) != 0;
    const byte* in = static_cast<const byte*>(vertices);
    for (u32 i = 0; i < count; ++i, in += stride) {
        float p[3];
        LoadFloat3(p, in);
        // Stays 0 for ungrouped formats, selecting planes[0]. A grouped vertex's index is used
        // unchecked, so planes must cover each group that occurs.
        u32 group = 0;
        if (grouped)
            std::memcpy(&group, in + 12, 4);
        const float4& plane = planes[group];
        // Position (1, 2, 3) with plane (0, 0, 1, -1) gives 3 - 1 = 2.
        depths[i] = p[0] * plane.x + p[1] * plane.y + p[2] * plane.z + plane.w;
    }
}

// ---------------------------------------------------------------------------
// The registered fast paths, in registration order.

#define FVF_CAT2(a, b) a##b
// The extra level makes the preprocessor expand __LINE__ before pasting; FVF_CAT2 alone would
// paste the word __LINE__ itself.
#define FVF_CAT(a, b) FVF_CAT2(a, b)
// The line number makes each object's name unique, so there can be one registration per source
// line.
#define FVF_FAST(d, s, t) static CFvfConverter<d, s, t> FVF_CAT(s_converter, __LINE__)

// The converters are function-local statics: the first call constructs and thereby registers them
// in order, and later calls pass over them.
void GrFvfRegisterConverters() {
    // p, pn
    FVF_FAST(0x0001, 0x0009, 0);
    FVF_FAST(0x0009, 0x0001, 0);
    // The source has a group and the destination does not, so ConvertFvf will ask with transform
    // 1; this pair with 0 would fail the constructor's assertion.
    FVF_FAST(0x0009, 0x000d, 1);
    // one texture set
    FVF_FAST(0x0101, 0x0109, 0);
    FVF_FAST(0x0109, 0x0101, 0);
    // Equal formats are worth registering with transform 1 only, as ConvertFvf copies them
    // directly otherwise.
    FVF_FAST(0x0109, 0x0109, 1);
    FVF_FAST(0x0101, 0x0105, 1);
    FVF_FAST(0x0109, 0x010d, 1);
    // two to four texture sets
    FVF_FAST(0x0301, 0x0309, 0);
    FVF_FAST(0x0309, 0x0301, 0);
    FVF_FAST(0x0309, 0x0309, 1);
    FVF_FAST(0x0309, 0x030d, 1);
    FVF_FAST(0x0701, 0x0709, 0);
    FVF_FAST(0x0709, 0x0701, 0);
    FVF_FAST(0x0709, 0x0709, 1);
    FVF_FAST(0x0709, 0x070d, 1);
    FVF_FAST(0x0f01, 0x0f09, 0);
    FVF_FAST(0x0f09, 0x0f01, 0);
    FVF_FAST(0x0f09, 0x0f09, 1);
    FVF_FAST(0x0f09, 0x0f0d, 1);
    // dropping texture sets
    FVF_FAST(0x0009, 0x0109, 0);
    FVF_FAST(0x0009, 0x0309, 0);
    FVF_FAST(0x0009, 0x0709, 0);
    FVF_FAST(0x0009, 0x0f09, 0);
    FVF_FAST(0x0009, 0x010d, 1);
    FVF_FAST(0x0009, 0x030d, 1);
    FVF_FAST(0x0009, 0x070d, 1);
    FVF_FAST(0x0009, 0x0f0d, 1);
    // changing the number of texture sets
    FVF_FAST(0x0709, 0x0109, 0);
    FVF_FAST(0x0709, 0x0309, 0);
    FVF_FAST(0x0109, 0x0309, 0);
    FVF_FAST(0x0709, 0x0109, 1);
    FVF_FAST(0x0709, 0x0309, 1);
    FVF_FAST(0x0109, 0x0309, 1);
    // tangent frames
    FVF_FAST(0x0181, 0x0169, 0);
    FVF_FAST(0x0381, 0x0369, 0);
    FVF_FAST(0x0381, 0x036d, 1);
    // The destination keeps the group index, so the frame is packed untransformed and the matrix
    // is left to a later step.
    FVF_FAST(0x0385, 0x036d, 0);
    FVF_FAST(0x0781, 0x0769, 0);
    FVF_FAST(0x0781, 0x076d, 1);
    FVF_FAST(0x0785, 0x076d, 0);
    FVF_FAST(0x0f81, 0x0f6d, 1);
    FVF_FAST(0x0f85, 0x0f6d, 0);
    FVF_FAST(0x0f81, 0x0f69, 0);
}
