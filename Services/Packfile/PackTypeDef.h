// Pack type definitions: a structure described field by field (type code,
// name, sub-definition, count). Every definition has two layouts:
//
// - the disk layout, the chunk data of a pack file image: fields one after
//   another without gaps, each of the size its code gives (pointers 4-byte
//   self-relative offsets, a variable array 8 bytes: count and pointer);
// - the native layout, the C++ structure the engine uses: natural alignment,
//   8-byte pointers, each field at its `nativeOffset` (from offsetof), and
//   the structure's size (sizeof) in the terminator's `nativeOffset`.
//
// Writing a chunk encodes native to disk; locking one decodes disk to native.
#pragma once

#include <cstddef>

#include "Core/Basics/Types.h"

// Type codes (the low 16 bits of the type word).
enum EPackType : u32 {
    PACK_TYPE_END = 0,
    PACK_TYPE_FIXED_ARRAY = 1,    // arrayCount structures of referenceType, inline
    PACK_TYPE_ARRAY = 2,          // count, pointer to count structures
    PACK_TYPE_POINTER_ARRAY = 3,  // count, pointer to count pointers to structures
    PACK_TYPE_DESCRIBED = 4,      // count, pointer to a field list, pointer to the elements
    PACK_TYPE_BYTE = 5,
    PACK_TYPE_BYTE4 = 6,
    PACK_TYPE_DOUBLE = 7,
    PACK_TYPE_8 = 8,
    PACK_TYPE_9 = 9,
    PACK_TYPE_DWORD = 10,
    PACK_TYPE_FILENAME = 11,      // pointer to a UTF-16 file name the data depends on
    PACK_TYPE_FLOAT = 12,
    PACK_TYPE_FLOAT2 = 13,
    PACK_TYPE_FLOAT3 = 14,
    PACK_TYPE_FLOAT4 = 15,
    PACK_TYPE_POINTER = 16,       // pointer to one structure of referenceType
    PACK_TYPE_QWORD = 17,
    PACK_TYPE_WSTRING = 18,       // pointer to a UTF-16 string
    PACK_TYPE_STRING = 19,        // pointer to an 8-bit string
    PACK_TYPE_STRUCT = 20,        // one structure of referenceType, inline
    PACK_TYPE_WORD = 21,
    PACK_TYPE_22 = 22,
    PACK_TYPE_BYTE3 = 23,
    PACK_TYPE_24 = 24,
    PACK_TYPE_DWORD4 = 25,
    PACK_TYPE_26 = 26,
    PACK_TYPE_FILEREF = 27,       // pointer to a UTF-16 file name referred to only
    PACK_TYPE_COUNT = 28,
};

constexpr u32 MASK_TYPE(u32 type) { return type & 0xFFFF; }
constexpr u32 MAX_VARIABLE_ARRAY_COUNT = 0x2000000;

struct PackTypeDef {
    u32 type;
    const char* name;                  // the terminator's: the definition's own name
    const PackTypeDef* referenceType;  // codes 1, 2, 3, 16 and 20
    u32 arrayCount;                    // code 1: the count; terminator: declared disk size or 0
    u32 nativeOffset;                  // terminator: the native structure's size
};

// Native forms of the pointer-carrying fields.
template <typename T>
struct PackArray {  // code 2
    u32 count;
    T* data;
};
template <typename T>
struct PackPointerArray {  // code 3
    u32 count;
    T** data;
};
struct PackField {  // an entry of a self-described array's field list
    u32 code;
    const char* name;
};
struct PackDescribedArray {  // code 4
    u32 count;
    const PackField* fields;
    const void* data;
};

// Disk sizes of the plain codes (0 for the others): `s_typeSize`.
extern const u32 s_typeSize[PACK_TYPE_COUNT];

// The disk size of one field, of a definition (sum of its fields), and
// whether the definition is flat (no pointer anywhere inside, looking
// through codes 1 and 20). The size of a null definition is an assertion.
u32  PackFieldDiskSize(const PackTypeDef& field);
u32  PackTypeDefDiskSize(const PackTypeDef* def, bool* flat = nullptr);
// The native size of one field (the terminator's nativeOffset for 1 and 20).
u32  PackFieldNativeSize(const PackTypeDef& field);
// The terminator of a definition.
const PackTypeDef* PackTypeDefEnd(const PackTypeDef* def);
// A declared disk size that differs from the computed one is logged
// ("PackTypeDef '%s' is actually %d bytes but type definition is %d bytes")
// and then an assertion.
void PackTypeDefCheckSize(const PackTypeDef* def);
// The first source field with the destination field's name and code, and a
// sub-definition exactly when the destination field has one; null when none.
const PackTypeDef* PackTypeDefMatch(const PackTypeDef* source, const PackTypeDef& destField);
// The element size of a self-described array's field list.
u32 PackFieldListSize(const PackField* fields);

// Built-in primitive definitions: one nameless field of the code, ended by a
// terminator with the built-in name ("byte", "byte4", "double", "dword",
// "filename", "float", "float2", "float3", "float4", "qword", "wchar *",
// "char *", "word", "byte3", "dword4", "fileref").
extern const PackTypeDef g_packTypeByte[2];
extern const PackTypeDef g_packTypeByte4[2];
extern const PackTypeDef g_packTypeDouble[2];
extern const PackTypeDef g_packTypeDword[2];
extern const PackTypeDef g_packTypeFilename[2];
extern const PackTypeDef g_packTypeFloat[2];
extern const PackTypeDef g_packTypeFloat2[2];
extern const PackTypeDef g_packTypeFloat3[2];
extern const PackTypeDef g_packTypeFloat4[2];
extern const PackTypeDef g_packTypeQword[2];
extern const PackTypeDef g_packTypeWString[2];
extern const PackTypeDef g_packTypeString[2];
extern const PackTypeDef g_packTypeWord[2];
extern const PackTypeDef g_packTypeByte3[2];
extern const PackTypeDef g_packTypeDword4[2];
extern const PackTypeDef g_packTypeFileref[2];

// Table helpers: a field of a native structure, and the terminator.
#define PACK_FIELD(Struct, member, code, reference, count) \
    PackTypeDef { u32(code), #member, reference, u32(count), u32(offsetof(Struct, member)) }
#define PACK_END(Struct, name, declaredDiskSize) \
    PackTypeDef { PACK_TYPE_END, name, nullptr, u32(declaredDiskSize), u32(sizeof(Struct)) }
