// The bit-depth precision table: widening and narrowing of 4-, 5-, 6- and
// 8-bit channels by lookup. Each segment converts `from` bits to `to` bits and
// is indexed by the `from`-bit value.
#pragma once

#include "Core/Basics/Types.h"

// Widening replicates the top bits into the new low bits; narrowing rounds to
// the nearest level of the smaller depth.
#define EQ_UP(to, from, a) (((a) << ((to) - (from))) | ((a) >> (2 * (from) - (to))))
#define EQ_DN(to, from, a) (((a) - ((a) >> (to)) + (1u << ((from) - (to) - 1))) >> ((from) - (to)))

// First entry of each segment.
constexpr u32 IMG_PREC_4TO5 = 0;
constexpr u32 IMG_PREC_4TO6 = 16;
constexpr u32 IMG_PREC_4TO8 = 32;
constexpr u32 IMG_PREC_5TO4 = 48;
constexpr u32 IMG_PREC_5TO6 = 80;
constexpr u32 IMG_PREC_5TO8 = 112;
constexpr u32 IMG_PREC_6TO4 = 144;
constexpr u32 IMG_PREC_6TO5 = 208;
constexpr u32 IMG_PREC_6TO8 = 272;
constexpr u32 IMG_PREC_8TO4 = 336;
constexpr u32 IMG_PREC_8TO5 = 592;
constexpr u32 IMG_PREC_8TO6 = 848;
constexpr u32 IMG_PREC_TABLE_SIZE = 1104;

extern const u32 g_imgPrecTable[IMG_PREC_TABLE_SIZE];

// Verifies a precision table entry by entry against the two rules; the first
// mismatch fails an engine check naming the segment's rule.
void ImgPrecCheckTable(const u32 table[IMG_PREC_TABLE_SIZE]);

// Start-up check of g_imgPrecTable (part of the image library's start-up).
void ImgPrecInit();
