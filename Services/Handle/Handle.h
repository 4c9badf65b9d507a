// The process-wide handle table and the reference-counted base of every
// object behind a handle.
//
// A handle is the address of a record in the table. The record names the
// object, a readable type name ("HFile") and a four-character access key;
// every lookup passes the key its caller expects, so a handle of one kind
// used where another is expected fails at once. A handle holds one reference
// on its object, and closing the last handle of an object destroys it.
#pragma once

#include <atomic>
#include <cstddef>

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

// Minimal reference-counted base. The count starts at 0; Release destroys
// the object when it drops to 0. Counts are atomic: handles are closed on
// script threads while loaders hold references on pool threads.
class CRefObject {
public:
    CRefObject() = default;
    virtual ~CRefObject();
    CRefObject(const CRefObject&) = delete;
    CRefObject& operator=(const CRefObject&) = delete;

    void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    void Release();
    u32 GetRefCount() const { return m_refCount.load(std::memory_order_relaxed); }

    // Asks for the memory the object's destruction will touch, `depth`
    // pointers away: 0 what the object's own fields name (its blocks, the
    // objects it owns), 1 what those name, and so on. A caller about to
    // release many objects asks at each depth across all of them before the
    // first release, so that their misses overlap instead of following one
    // another. Only a hint: the default asks for nothing.
    virtual void PrefetchRelease(u32 depth) const { (void)depth; }

private:
    std::atomic<u32> m_refCount{0};
};

struct HandleRec;
typedef HandleRec* HHandle;

typedef void (*FHandleClose)(HHandle handle);
typedef void (*FHandleDuplicate)(HHandle oldHandle, HHandle newHandle);

// One record of the table. Every field is pointer-sized except the key, so
// the record's layout follows the platform's pointer size.
struct HandleRec {
    CRefObject* object;           // null while the record is free
    union {
        const char* typeName;     // in use: constant name of the handle kind
        HandleRec*  nextFree;     // free: link on a free list
    };
    u32 accessKey;                // HANDLE_KEY_FREE while the record is free
    FHandleClose     closeCallback;
    FHandleDuplicate duplicateCallback;
};

static_assert(offsetof(HandleRec, object) == 0 && offsetof(HandleRec, typeName) == sizeof(void*) &&
                  offsetof(HandleRec, closeCallback) == 3 * sizeof(void*) && sizeof(HandleRec) == 5 * sizeof(void*),
              "five pointer-sized fields: object, type name, key, close and duplicate callbacks");

constexpr u32 HANDLE_CHUNK_RECORDS = 256;
constexpr u32 HANDLE_KEY_FREE      = 0xffffffffu;

// The handle kinds of the whole system: type names and access keys.
constexpr char HANDLE_TYPE_FILE[]           = "HFile";
constexpr char HANDLE_TYPE_ARCHIVE[]        = "HArchive";
constexpr char HANDLE_TYPE_TEXTURE[]        = "HGrTexture";
constexpr char HANDLE_TYPE_TEXTURE_CUBE[]   = "HGrTextureCube";
constexpr char HANDLE_TYPE_TEXTURE_SHEET[]  = "HGrTextureSheet";
constexpr char HANDLE_TYPE_MODEL[]          = "HGrModel";
constexpr char HANDLE_TYPE_GEOSET[]         = "HGrGeoset";
constexpr char HANDLE_TYPE_DYNASET[]        = "HGrDynaset";
constexpr char HANDLE_TYPE_DEVICE[]         = "HGrDevice";
constexpr char HANDLE_TYPE_CAMERA[]         = "HGrCamera";
constexpr char HANDLE_TYPE_MATERIAL[]       = "HGrMaterial";
constexpr char HANDLE_TYPE_LIGHT[]          = "HGrLight";
constexpr char HANDLE_TYPE_LIGHT_ZONE[]     = "HGrLightZone";
constexpr char HANDLE_TYPE_AREA[]           = "HGrArea";
constexpr char HANDLE_TYPE_FONT[]           = "HGrFont";
constexpr char HANDLE_TYPE_PERF_GRAPH[]     = "HGrPerfGraph";
constexpr char HANDLE_TYPE_PANEL[]          = "HPanel";
constexpr char HANDLE_TYPE_MENU[]           = "HMenu";
constexpr char HANDLE_TYPE_TIMELINE[]       = "HTimeline";
constexpr char HANDLE_TYPE_CURVE[]          = "HCurve";

constexpr u32 HANDLE_KEY_FILE          = FourCC('f', 'i', 'l', 'e');
constexpr u32 HANDLE_KEY_ARCHIVE       = FourCC('a', 'r', 'c', 'h');
constexpr u32 HANDLE_KEY_TEXTURE       = FourCC('g', 'r', 't', 'x');  // 2D and cube textures
constexpr u32 HANDLE_KEY_TEXTURE_SHEET = FourCC('g', 'r', 't', 's');
constexpr u32 HANDLE_KEY_MODEL         = FourCC('g', 'r', 'm', 'd');
constexpr u32 HANDLE_KEY_GEOSET        = FourCC('g', 'r', 'g', 'm');  // geosets and dynamic sets
constexpr u32 HANDLE_KEY_DEVICE        = FourCC('g', 'r', 'd', 'v');
constexpr u32 HANDLE_KEY_CAMERA        = FourCC('g', 'r', 'c', 'm');
constexpr u32 HANDLE_KEY_MATERIAL      = FourCC('g', 'r', 'm', 't');
constexpr u32 HANDLE_KEY_LIGHT         = FourCC('g', 'r', 'l', 't');
constexpr u32 HANDLE_KEY_LIGHT_ZONE    = FourCC('g', 'r', 'l', 'z');
constexpr u32 HANDLE_KEY_AREA          = FourCC('g', 'r', 'a', 'r');
constexpr u32 HANDLE_KEY_FONT          = FourCC('g', 'r', 'f', 'o');
constexpr u32 HANDLE_KEY_PERF_GRAPH    = FourCC('g', 'r', 'p', 'g');
constexpr u32 HANDLE_KEY_PANEL         = FourCC('p', 'a', 'n', 'l');
constexpr u32 HANDLE_KEY_MENU          = FourCC('m', 'e', 'n', 'u');
constexpr u32 HANDLE_KEY_TIMELINE      = FourCC('t', 'm', 'l', 'n');
constexpr u32 HANDLE_KEY_CURVE         = FourCC('c', 'u', 'r', 'v');

// Creates a handle on object (not null), adding one reference. Never null.
HHandle HandleCreate(CRefObject* object, const char* typeName, u32 accessKey, FHandleClose closeCallback,
                     FHandleDuplicate duplicateCallback);

// The object behind the handle, checked against the expected key (a record
// created with key 0 accepts any key); null for the null handle. Takes no lock.
CRefObject* HandleGet(HHandle handle, u32 expectedKey);

// Typed lookup for callers that know the kind the key promises.
template <typename T>
inline T* HandleGetAs(HHandle handle, u32 expectedKey) {
    return static_cast<T*>(HandleGet(handle, expectedKey));
}

// Drops the handle and its reference; the last reference destroys the object.
void HandleClose(HHandle handle);
// Asks for what closing the handle will touch, `depth` steps away: 0 the
// handle's object, d > 0 its PrefetchRelease(d - 1). A hint; takes no lock.
void HandlePrefetchClose(HHandle handle, u32 depth);
// HandleClose for each of `count` handles, in their order; the table's lock
// is taken once for all of them.
void HandleCloseMany(const HHandle* handles, u32 count);
// HandleClose for a non-null handle; nothing for null.
void HandleCloseSafe(HHandle handle);
// A new handle on the same object with the same type name, key and callbacks.
HHandle HandleDuplicate(HHandle handle);
// Drops the handle's record but keeps its reference, without the close
// callback: the object is never destroyed and lives to the process's end.
// For an object the shut-down cannot destroy (one that belongs to a thread
// that runs no more); it is not reported as leaked.
void HandleAbandon(HHandle handle);

// The exit-time report of handles still open: kind 4 "Handle" with one line
// per open handle as extra text. Nothing is reported when no handle is open
// or when an error report has already begun. The shut-down sequence calls it
// once, after everything that closes handles has run.
void HandleReportLeaks();

// The text HandleReportLeaks reports ("Handles Leaked(n)" and one line per
// open handle), appended to dest; leaves the table unchanged.
void HandleFormatLeaks(TArray<char>* dest);

// Table state: records in use and chunks allocated.
u32 HandleGetOpenCount();
u32 HandleGetChunkCount();
