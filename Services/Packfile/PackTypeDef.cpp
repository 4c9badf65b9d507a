/*
 * Works out the sizes of fields and definitions in both layouts, and finds matching fields between
 * two definitions. Disk sizes are summed field by field, descending into inline structures, while
 * the native size of a structure comes from its terminator, because a sum would miss the padding.
 * Definitions are arrays walked up to an entry of code 0, so each needs that terminator. The
 * primitive definitions at the end wrap single codes in the same form.
 */
#include "Services/Packfile/PackTypeDef.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"

// Indexed by type code. A nonzero size holds in both layouts, which lets the writer copy such
// fields byte for byte; zero sends the size functions to their switch.
const u32 s_typeSize[PACK_TYPE_COUNT] = {
    0, 0, 0, 0, 0,  // end, fixed array, array, pointer array, described
    1, 4, 8, 16, 24, 4,  // byte, byte4, double, 8, 9, dword
    0,                   // filename
    4, 8, 12, 16,        // float .. float4
    0,                   // pointer
    8,                   // qword
    0, 0, 0,             // wstring, string, struct
    2, 16, 3, 8, 16, 6,  // word, 22, byte3, 24, dword4, 26
    0,                   // fileref
};

namespace {

// A code out of range becomes PACK_TYPE_END after the assertion, so the lookups that follow stay
// inside s_typeSize.
u32 Code(const PackTypeDef& field) {
    u32 code = MASK_TYPE(field.type);
    ASSERTMSG(code < PACK_TYPE_COUNT, "MASK_TYPE(type) < PACK_TYPE_COUNT");
    return code < PACK_TYPE_COUNT ? code : PACK_TYPE_END;
}

}  // namespace

u32 PackFieldDiskSize(const PackTypeDef& field) {
    u32 code = Code(field);
    if (s_typeSize[code])
        return s_typeSize[code];
    switch (code) {
        case PACK_TYPE_FIXED_ARRAY: {
            ASSERT(field.referenceType);
            // Multiplied in 64 bits so that the limit check sees the true product. Ten structures
            // of 12 bytes take 120.
            u64 size = u64(PackTypeDefDiskSize(field.referenceType)) * field.arrayCount;
            ASSERTMSG(size < 0x80000000u, "fixed array size");
            return u32(size);
        }
        case PACK_TYPE_STRUCT:
            ASSERT(field.referenceType);
            return PackTypeDefDiskSize(field.referenceType);
        case PACK_TYPE_ARRAY:
        case PACK_TYPE_POINTER_ARRAY:
            return 8;
        case PACK_TYPE_DESCRIBED:
            return 12;
        default:
            return 4;
    }
}

u32 PackFieldNativeSize(const PackTypeDef& field) {
    u32 code = Code(field);
    if (s_typeSize[code])
        return s_typeSize[code];
    switch (code) {
        case PACK_TYPE_FIXED_ARRAY:
            ASSERT(field.referenceType);
            // The terminator's nativeOffset is the structure's sizeof, so padding between elements
            // is counted.
            return PackTypeDefEnd(field.referenceType)->nativeOffset * field.arrayCount;
        case PACK_TYPE_STRUCT:
            ASSERT(field.referenceType);
            return PackTypeDefEnd(field.referenceType)->nativeOffset;
        case PACK_TYPE_ARRAY:
        case PACK_TYPE_POINTER_ARRAY:
            return sizeof(PackArray<void>);
        case PACK_TYPE_DESCRIBED:
            return sizeof(PackDescribedArray);
        default:
            return sizeof(void*);
    }
}

const PackTypeDef* PackTypeDefEnd(const PackTypeDef* def) {
    ASSERTMSG(def, "def");
    while (MASK_TYPE(def->type) != PACK_TYPE_END)
        ++def;
    return def;
}

// Sums the fields in 64 bits and notes any pointer on the way. A dword, a string pointer and a
// float3 give 4 + 4 + 12 = 20, not flat. Pointers are not followed, so a definition may point to
// itself; one that held itself inline would recurse without end.
u32 PackTypeDefDiskSize(const PackTypeDef* def, bool* flat) {
    ASSERTMSG(def, "def");
    u64 size = 0;
    bool isFlat = true;
    for (; MASK_TYPE(def->type) != PACK_TYPE_END; ++def) {
        size += PackFieldDiskSize(*def);
        switch (MASK_TYPE(def->type)) {
            case PACK_TYPE_ARRAY:
            case PACK_TYPE_POINTER_ARRAY:
            case PACK_TYPE_DESCRIBED:
            case PACK_TYPE_FILENAME:
            case PACK_TYPE_POINTER:
            case PACK_TYPE_WSTRING:
            case PACK_TYPE_STRING:
            case PACK_TYPE_FILEREF:
                isFlat = false;
                break;
            case PACK_TYPE_FIXED_ARRAY:
            case PACK_TYPE_STRUCT: {
                bool subFlat = true;
                // Called for flatness only; the size was added above.
                PackTypeDefDiskSize(def->referenceType, &subFlat);
                isFlat = isFlat && subFlat;
                break;
            }
            default:
                break;
        }
    }
    ASSERTMSG(size < 0x80000000u, "definition size");
    if (flat)
        *flat = isFlat;
    return u32(size);
}

void PackTypeDefCheckSize(const PackTypeDef* def) {
    u32 size = PackTypeDefDiskSize(def);
    const PackTypeDef* end = PackTypeDefEnd(def);
    if (end->arrayCount && end->arrayCount != size) {
        LogPrintf(LOG_ERROR, "PackTypeDef '%s' is actually %d bytes but type definition is %d bytes",
                  end->name ? end->name : "", int(end->arrayCount), int(size));
        ASSERTMSG(!end->arrayCount || end->arrayCount == size, "!def->arrayCount || def->arrayCount == size");
    }
}

// An entry without a name never matches. The sub-definitions themselves may differ, which lets an
// element change its layout between source and destination.
const PackTypeDef* PackTypeDefMatch(const PackTypeDef* source, const PackTypeDef& destField) {
    for (; MASK_TYPE(source->type) != PACK_TYPE_END; ++source) {
        if (MASK_TYPE(source->type) == MASK_TYPE(destField.type) &&
            (source->referenceType != nullptr) == (destField.referenceType != nullptr) && source->name &&
            destField.name && StrCmp(source->name, destField.name) == 0)
            return source;
    }
    return nullptr;
}

// Elements are packed without gaps and hold plain codes only, so the size is a sum: float3 and
// dword give 16. The list ends at code 0.
u32 PackFieldListSize(const PackField* fields) {
    u32 size = 0;
    for (; fields->code; ++fields) {
        ASSERTMSG(fields->code < PACK_TYPE_COUNT && s_typeSize[fields->code] != 0,
                  "s_typeSize[MASK_TYPE(def->type)] != 0");
        size += s_typeSize[fields->code];
    }
    return size;
}

// The terminator declares no disk size, so PackTypeDefCheckSize passes it by. Its last value is
// the native size: a string pointer takes sizeof(void*) here but 4 bytes on disk.
#define PACK_PRIMITIVE(var, code, name, size)                                          \
    const PackTypeDef var[2] = {{u32(code), "", nullptr, 0, 0},                        \
                                {PACK_TYPE_END, name, nullptr, 0, u32(size)}}
PACK_PRIMITIVE(g_packTypeByte, PACK_TYPE_BYTE, "byte", 1);
PACK_PRIMITIVE(g_packTypeByte4, PACK_TYPE_BYTE4, "byte4", 4);
PACK_PRIMITIVE(g_packTypeDouble, PACK_TYPE_DOUBLE, "double", 8);
PACK_PRIMITIVE(g_packTypeDword, PACK_TYPE_DWORD, "dword", 4);
PACK_PRIMITIVE(g_packTypeFilename, PACK_TYPE_FILENAME, "filename", sizeof(void*));
PACK_PRIMITIVE(g_packTypeFloat, PACK_TYPE_FLOAT, "float", 4);
PACK_PRIMITIVE(g_packTypeFloat2, PACK_TYPE_FLOAT2, "float2", 8);
PACK_PRIMITIVE(g_packTypeFloat3, PACK_TYPE_FLOAT3, "float3", 12);
PACK_PRIMITIVE(g_packTypeFloat4, PACK_TYPE_FLOAT4, "float4", 16);
PACK_PRIMITIVE(g_packTypeQword, PACK_TYPE_QWORD, "qword", 8);
PACK_PRIMITIVE(g_packTypeWString, PACK_TYPE_WSTRING, "wchar *", sizeof(void*));
PACK_PRIMITIVE(g_packTypeString, PACK_TYPE_STRING, "char *", sizeof(void*));
PACK_PRIMITIVE(g_packTypeWord, PACK_TYPE_WORD, "word", 2);
PACK_PRIMITIVE(g_packTypeByte3, PACK_TYPE_BYTE3, "byte3", 3);
PACK_PRIMITIVE(g_packTypeDword4, PACK_TYPE_DWORD4, "dword4", 16);
PACK_PRIMITIVE(g_packTypeFileref, PACK_TYPE_FILEREF, "fileref", sizeof(void*));
