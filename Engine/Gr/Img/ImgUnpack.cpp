// The alpha unpackers.
#include "Engine/Gr/Img/ImgUnpack.h"

#include <mutex>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgBltInternal.h"
#include "Engine/Gr/Img/ImgDxt.h"

namespace {

// Stretches one half of the alpha range of an image to nearly the full range, in place. Each
// unpacker enters itself in a shared registry under its format and half; ImgUnpackAlpha looks one
// up and runs it over the mip levels. ImgUnpackRegisterUnpackers has to run before that, or the
// lookup finds nothing.
TImgRegistry<CUnpackAlphaInterface, CUnpackAlphaHashKey>& Registry() {
    static TImgRegistry<CUnpackAlphaInterface, CUnpackAlphaHashKey> s_registry;
    return s_registry;
}

// "ARGB 8888" (4-byte pixels): the alpha byte mapped, colour kept.
class CUnpackAlphaLinear : public CUnpackAlphaInterface {
public:
    CUnpackAlphaLinear(EGrFormat format, u32 lower) : CUnpackAlphaInterface(format, lower) {}
    void Unpack(void* bits, Coord2u dims) const override {
        byte* p = static_cast<byte*>(bits);
        const std::size_t count = std::size_t(dims.x) * dims.y;
        for (std::size_t i = 0; i < count; ++i)
            p[4 * i + 3] = byte(ImgUnpackAlphaValue(p[4 * i + 3], m_lower));
    }
};

// "DXT5": every alpha half decoded, mapped and encoded again; a block whose
// alpha 0 is 0 stays as it is.
class CUnpackAlphaDxt5 : public CUnpackAlphaInterface {
public:
    explicit CUnpackAlphaDxt5(u32 lower) : CUnpackAlphaInterface(GR_FORMAT_DXT5, lower) {}
    void Unpack(void* bits, Coord2u dims) const override {
        byte* block = static_cast<byte*>(bits);
        const std::size_t blocks = std::size_t((dims.x + 3) / 4) * ((dims.y + 3) / 4);
        for (std::size_t b = 0; b < blocks; ++b, block += 16) {
            if (!block[0])
                continue;
            // Decoder, mapping and encoder all work on the top byte of each pixel. Only the first
            // 8 bytes of the block are rewritten; the colour half stays.
            u32 pixels[16] = {};
            ImgDxtDecodeAlphaInterp(pixels, block);
            for (u32& p : pixels)
                p = ImgUnpackAlphaValue(p >> 24, m_lower) << 24;
            u32 words[2];
            ImgDxtEncodeAlphaInterp(words, pixels);
            ImgPix::Store32(block, words[0]);
            ImgPix::Store32(block + 4, words[1]);
        }
    }
};

}  // namespace

// Runs before the derived class is constructed, so inserting must not call Unpack.
CUnpackAlphaInterface::CUnpackAlphaInterface(EGrFormat format, u32 lower) : CUnpackAlphaHashKey{u32(format), lower} {
    Registry().Insert(this, "!ImgUnpackRegistryFind(key)");
}

CUnpackAlphaInterface::~CUnpackAlphaInterface() { Registry().Remove(this); }

const CUnpackAlphaInterface* ImgUnpackRegistryFind(EGrFormat format, u32 lower) {
    // Any nonzero lower is folded to 1, the value the unpackers are registered with.
    return Registry().Find(CUnpackAlphaHashKey{u32(format), lower ? 1u : 0u});
}

void ImgUnpackRegistryDestroy() { Registry().Destroy(); }

void ImgUnpackRegisterUnpackers() {
    // The registry is constructed before the unpackers and so destroyed after them, which their
    // destructors need.
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        Registry().Init();
        static CUnpackAlphaLinear s_linearLower(GR_FORMAT_ARGB_8888, 1);
        static CUnpackAlphaLinear s_linearUpper(GR_FORMAT_ARGB_8888, 0);
        static CUnpackAlphaDxt5 s_dxt5Lower(1);
        static CUnpackAlphaDxt5 s_dxt5Upper(0);
    });
}

// Alpha 100 gives 200 for the lower half and 0 for the upper; alpha 200 gives 255 and 144.
u32 ImgUnpackAlphaValue(u32 alpha, u32 lower) {
    if (lower)
        return alpha < 128 ? 2 * alpha : 255;
    return alpha >= 128 ? 2 * (alpha - 128) : 0;
}

// dims is the size of level 0 and is halved per level, not below 1: 5x3, 2x1, 1x1. A second call
// would map the alpha again.
void ImgUnpackAlpha(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, u32 lower) {
    const CUnpackAlphaInterface* unpack = ImgUnpackRegistryFind(format, lower);
    ASSERTMSG(unpack, "unpack");
    for (u32 level = 0; level < levelCount; ++level) {
        unpack->Unpack(levels[level], dims);
        dims.x = dims.x > 1 ? dims.x >> 1 : 1;
        dims.y = dims.y > 1 ? dims.y >> 1 : 1;
    }
}
