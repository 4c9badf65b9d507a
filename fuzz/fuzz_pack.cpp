// Fuzz target of the pack file image readers: header validity and content
// type, the chunk walk, the dependencies, and the decoding of every chunk's
// data into native structures with a definition that holds every kind of
// field, and with a tree of arrays of arrays (so that arrays sharing bytes
// with different counts are reached: the corpus holds such an image, and
// the maximum input length is raised to fit large ones). Checks: every chunk the walk returns lies inside the image, in
// order, and every dependency appended is a terminated string; the
// sanitizers check the decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Services/Packfile/PackDecode.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/Packfile/Packfile.h"
#include "Services/TempHeap/TempHeap.h"

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

struct Item {
    u32 id;
    const char* name;
    float pos[3];
};
extern const PackTypeDef kItem[];
const PackTypeDef kItem[] = {
    PACK_FIELD(Item, id, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(Item, name, PACK_TYPE_STRING, nullptr, 0),
    PACK_FIELD(Item, pos, PACK_TYPE_FIXED_ARRAY, g_packTypeFloat, 3),
    PACK_END(Item, "Item", 20),
};
struct Root {
    u32 version;
    Item* first;
    Root* self;
    PackArray<Item> items;
    PackPointerArray<Item> refs;
    PackDescribedArray described;
    Item inlineItem;
    const wchar* text;
    const wchar* file;
    const wchar* reference;
    PackArray<u16> words;
};
extern const PackTypeDef kRoot[];
const PackTypeDef kRoot[] = {
    PACK_FIELD(Root, version, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(Root, first, PACK_TYPE_POINTER, kItem, 0),
    PACK_FIELD(Root, self, PACK_TYPE_POINTER, kRoot, 0),
    PACK_FIELD(Root, items, PACK_TYPE_ARRAY, kItem, 0),
    PACK_FIELD(Root, refs, PACK_TYPE_POINTER_ARRAY, kItem, 0),
    PACK_FIELD(Root, described, PACK_TYPE_DESCRIBED, nullptr, 0),
    PACK_FIELD(Root, inlineItem, PACK_TYPE_STRUCT, kItem, 0),
    PACK_FIELD(Root, text, PACK_TYPE_WSTRING, nullptr, 0),
    PACK_FIELD(Root, file, PACK_TYPE_FILENAME, nullptr, 0),
    PACK_FIELD(Root, reference, PACK_TYPE_FILEREF, nullptr, 0),
    PACK_FIELD(Root, words, PACK_TYPE_ARRAY, g_packTypeWord, 0),
    PACK_END(Root, "Root", 0),
};

// Spans whose value arrays and names may share bytes.
struct Span {
    PackArray<u32> values;
    const char* name;
};
extern const PackTypeDef kSpan[];
const PackTypeDef kSpan[] = {
    PACK_FIELD(Span, values, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(Span, name, PACK_TYPE_STRING, nullptr, 0),
    PACK_END(Span, "Span", 12),
};
struct Tree {
    PackArray<Span> spans;
};
extern const PackTypeDef kTree[];
const PackTypeDef kTree[] = {
    PACK_FIELD(Tree, spans, PACK_TYPE_ARRAY, kSpan, 0),
    PACK_END(Tree, "Tree", 8),
};

char s_maxLen[] = "-max_len=400000";
TArray<char*> s_args;

}  // namespace

// Images whose arrays overlap only cost much when they are large: unless
// the command line sets its own, the maximum input length is 400,000 bytes
// (libFuzzer's default is 4,096 or the corpus's largest file).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    LogSetDebugOutput(false);
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0)
            return 0;
    for (int i = 0; i < *argc; ++i)
        s_args.Add((*argv)[i]);
    s_args.Add(s_maxLen);
    s_args.Add(nullptr);
    *argc += 1;
    *argv = s_args.Ptr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    // An exact copy, so that a read past the end is caught.
    TArray<byte> image;
    if (size)
        image.Append(data, u32(size));
    u32 bytes = u32(size);
    u32 type = PackFileGetType(bytes, image.Ptr());
    if (!type)
        return 0;
    CPackChunkWalk walk(bytes, image.Ptr());
    PackChunkView chunk;
    u32 last = 0;
    while (walk.Next(&chunk)) {
        Check(chunk.offset >= last && chunk.data >= image.Ptr() + chunk.offset);
        Check(chunk.data + chunk.dataBytes <= image.Ptr() + bytes);
        last = chunk.offset + 8;
    }
    CPackChunkWalk again(bytes, image.Ptr());
    while (again.Next(&chunk)) {
        CTempHeap heap;
        heap.Init(4096);
        PackDecodeChunk(chunk.data, chunk.dataBytes, chunk.pointerTableOffset, kRoot, &heap, nullptr);
        heap.FreeAll();
        heap.Init(4096);
        PackDecodeChunk(chunk.data, chunk.dataBytes, chunk.pointerTableOffset, kTree, &heap, nullptr);
        heap.FreeAll();
    }
    // The pack file object: every chunk brought to version 1 of the
    // definition (version 0 the same layout) and locked, then written out.
    IPackFile* file = PackFileOpenMemory(0, bytes, image.Ptr());
    Check(file != nullptr);
    static const PackChunkVersion versions[] = {{kRoot, nullptr, 0}, {kRoot, nullptr, 0}};
    TArray<u32> ids;
    file->GetChunkIds(&ids);
    TArray<PackChunkFilter> filters;
    for (u32 id : ids)
        filters.Add({id, 2, versions});
    file->ApplyFilters(filters.Count(), filters.Ptr(), nullptr);
    for (u32 id : ids)
        if (file->LockChunk(id, 1, kRoot, nullptr))
            file->UnlockChunk(id);
    TArray<byte> out;
    file->Serialize(&out);
    file->Release();

    TArray<wchar> names;
    PackFileGetDependencies(u"fuzz/in.pack", bytes, image.Ptr(), &names);
    Check(!names.Count() || names[names.Count() - 1] == 0);
    return 0;
}
