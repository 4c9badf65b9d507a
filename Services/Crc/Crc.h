// Running checksums. Both continue a previous value over more bytes: 0
// starts a new checksum, and the checksum of A followed by B equals
// CrcUpdate(CrcUpdate(0, A), B).
//
// CrcUpdate32: CRC-32/ISO-HDLC (zlib's crc32; reflected polynomial
// 0xEDB88320, preset and final inversion). "123456789" gives 0xCBF43926.
// CrcUpdate64: CRC-64/WE (ECMA-182 polynomial 0x42F0E1EBA9EA3693, most
// significant bit first, preset and final inversion). "123456789" gives
// 0x62EC59E3F1A4F00A.
#pragma once

#include <cstddef>

#include "Core/Basics/Types.h"

// CRC-32 folds 16 bytes at a time with carry-less multiplies where the
// processor has them (checked once at start), else it uses tables.
u32 CrcUpdate32(u32 crc, const void* data, std::size_t bytes);
// The table method alone (the same results), and whether CrcUpdate32 folds.
u32 CrcUpdate32Tables(u32 crc, const void* data, std::size_t bytes);
bool CrcHasCarrylessMultiply();
u64 CrcUpdate64(u64 crc, const void* data, std::size_t bytes);
