// Alpha unpackers: an 8-bit alpha channel can carry two masks, the lower one
// in values 0..127 and the upper one in 128..255. ImgUnpackAlpha turns such an
// image, in place, into one of them stretched back to 0..255:
//   lower: a < 128 gives 2a, else 255;   upper: a >= 128 gives 2 (a - 128), else 0.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/Img/ImgFmt.h"

struct CUnpackAlphaHashKey {
    u32 m_format;
    u32 m_lower;  // 1 lower half, 0 upper half
    u32 GetHash() const { return m_lower ? m_format << 1 : m_format; }
    bool operator==(const CUnpackAlphaHashKey& other) const {
        return m_format == other.m_format && m_lower == other.m_lower;
    }
};

class CUnpackAlphaInterface : public CUnpackAlphaHashKey {
public:
    CUnpackAlphaInterface(EGrFormat format, u32 lower);
    virtual ~CUnpackAlphaInterface();
    CUnpackAlphaInterface(const CUnpackAlphaInterface&) = delete;
    CUnpackAlphaInterface& operator=(const CUnpackAlphaInterface&) = delete;

    // Unpacks one tightly packed level in place.
    virtual void Unpack(void* bits, Coord2u dims) const = 0;

    CHashLink m_hashLink;
};

// Registers the unpackers ("ARGB 8888" and "DXT5", both halves); once.
void ImgUnpackRegisterUnpackers();
const CUnpackAlphaInterface* ImgUnpackRegistryFind(EGrFormat format, u32 lower);
void ImgUnpackRegistryDestroy();

// The 8-bit mapping of one alpha.
u32 ImgUnpackAlphaValue(u32 alpha, u32 lower);

// Unpacks every level in place. The format must have an unpacker for the
// requested half (engine check "unpack").
void ImgUnpackAlpha(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, u32 lower);
