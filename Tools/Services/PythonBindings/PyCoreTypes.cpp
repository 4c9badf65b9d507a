// The `core` vector and matrix types: pools, constructors, attributes,
// methods, number protocol, text forms, hashing, and the converters.
//
// Sections:
// [SECTION] Pools
// [SECTION] Pending errors
// [SECTION] Converters
// [SECTION] Vector types: constructors, number protocol, text, hash
// [SECTION] float4x3
// [SECTION] float4x4
// [SECTION] Type objects
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

#include <structmember.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "Core/Basics/BitMath.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Collections/Hash.h"
#include "Services/Math/Matrix.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZX_PYCORE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZX_PYCORE_ASAN 1
#endif
#endif
#ifdef ZX_PYCORE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// [SECTION] Pools
// Pools: one per type, fixed-size blocks carved from chunks of the engine
// heap, a free list threaded through the free blocks. Constant time, no heap
// call once the pool has grown to the working set. Chunks go back to the heap
// when the pool is destroyed at exit (after the interpreter is finalised).

class CScriptVectorPool {
public:
    // Blocks are rounded up to a multiple of 16, so a 24-byte object takes a 32-byte block: (24 +
    // 15) & ~15 = 32. The name pointer is kept, not copied, so it must outlive the pool; the
    // string literals passed in Pool do.
    CScriptVectorPool(std::size_t objectBytes, const char name[])
        : m_blockBytes((objectBytes + 15) & ~std::size_t(15)), m_name(name) {}
    // A copy would hold the same chunk list, and both destructors would free it.
    CScriptVectorPool(const CScriptVectorPool&) = delete;
    CScriptVectorPool& operator=(const CScriptVectorPool&) = delete;

    // Returns whole chunks to the heap without looking at the blocks inside, so an object still in
    // use at this point loses its memory. That is why the pools have to outlast the interpreter.
    ~CScriptVectorPool() {
        while (m_chunks) {
            // Read the link before MemFree, because it lives inside the chunk being freed.
            Chunk* next = m_chunks->next;
            MemFree(m_chunks);
            m_chunks = next;
        }
    }

    // Pops the head of the free list, growing by one chunk when the list is empty. Null means the
    // heap refused the chunk; no Python error is set here, NewObject does that. The block's
    // contents are undefined, and its first bytes still hold the old link.
    void* Alloc() {
        if (!m_free && !Grow())
            return nullptr;
        FreeBlock* block = m_free;
#ifdef ZX_PYCORE_ASAN
        // The block has to be open to its full size before the caller writes an object into it;
        // until now just the link was readable.
        ASAN_UNPOISON_MEMORY_REGION(block, m_blockBytes);
#endif
        m_free = block->next;
        ++m_used;
        return block;
    }

    // Pushes the block onto the head of the free list, so the next Alloc hands out the block freed
    // last. The pointer must be a block of this same pool that is currently in use, since the link
    // is written over the start of the dead object.
    void Free(void* ptr) {
        FreeBlock* block = static_cast<FreeBlock*>(ptr);
        block->next = m_free;
        m_free = block;
        --m_used;
#ifdef ZX_PYCORE_ASAN
        // Keep the link readable, catch every other touch of a dead object.
        ASAN_POISON_MEMORY_REGION(reinterpret_cast<byte*>(block) + sizeof(FreeBlock),
                                  m_blockBytes - sizeof(FreeBlock));
#endif
    }

    // Counts the blocks handed out and not yet returned, not the capacity of the chunks.
    u32 Used() const { return m_used; }

private:
    // Laid over the first bytes of a free block, so the list needs no memory of its own. A block
    // is a multiple of 16 bytes and has room for the pointer.
    struct FreeBlock {
        FreeBlock* next;
    };
    // Header at the start of a chunk. The links serve the destructor; Alloc and Free never look at
    // which chunk a block came from.
    struct Chunk {
        Chunk* next;
        std::size_t pad;  // keeps the blocks 16-byte aligned
    };
    static constexpr std::size_t CHUNK_BYTES = 16384;

    // Carves one new chunk into free blocks. With a 16-byte header and 32-byte blocks, (16384 -
    // 16) / 32 gives 511 blocks, and the remainder at the end of the chunk stays unused. Returns
    // false, with the pool unchanged, when the heap has no memory.
    bool Grow() {
        // The allocation carries the object's native type name as its tag;
        // a script can ask for any number of objects, so running out is a
        // MemoryError, not the heap's fatal report.
        Chunk* chunk = static_cast<Chunk*>(MemTryAlloc(CHUNK_BYTES, m_name, 0));
        if (!chunk)
            return false;
        chunk->next = m_chunks;
        m_chunks = chunk;
        byte* first = reinterpret_cast<byte*>(chunk) + sizeof(Chunk);
        const std::size_t count = (CHUNK_BYTES - sizeof(Chunk)) / m_blockBytes;
        // Pushing from the last block to the first leaves the lowest address at the head of the
        // list, so fresh allocations walk upward through the chunk. The test runs before the
        // decrement, which lets the unsigned index reach 0 and stop there.
        for (std::size_t i = count; i-- > 0;) {
            FreeBlock* block = reinterpret_cast<FreeBlock*>(first + i * m_blockBytes);
            block->next = m_free;
            m_free = block;
#ifdef ZX_PYCORE_ASAN
            ASAN_POISON_MEMORY_REGION(reinterpret_cast<byte*>(block) + sizeof(FreeBlock),
                                      m_blockBytes - sizeof(FreeBlock));
#endif
        }
        return true;
    }

    const std::size_t m_blockBytes;
    const char* const m_name;
    // Head of the free list; null when no free block is left, which makes the next Alloc grow.
    FreeBlock* m_free = nullptr;
    Chunk* m_chunks = nullptr;
    u32 m_used = 0;
};

// An object too big for a chunk would leave Grow with no blocks to carve and Alloc with a null
// head. The literal repeats CHUNK_BYTES, which is private to the pool, so change them together.
static_assert(sizeof(PyFloat2) <= 16384 && sizeof(PyFloat4x4) <= 16384, "pool blocks");

// Function-local statics: built on first use, destroyed after main returns,
// so objects freed while the interpreter finalises still find their pool.
CScriptVectorPool& Pool(u32 type) {
    // The first call builds all five pools, whichever type it asks for, but a pool takes no chunk
    // until its first Alloc.
    static CScriptVectorPool s_float2(sizeof(PyFloat2), "PyFloat2");
    static CScriptVectorPool s_float3(sizeof(PyFloat3), "PyFloat3");
    static CScriptVectorPool s_float4(sizeof(PyFloat4), "PyFloat4");
    static CScriptVectorPool s_float4x3(sizeof(PyFloat4x3), "PyFloat4x3");
    static CScriptVectorPool s_float4x4(sizeof(PyFloat4x4), "PyFloat4x4");
    // The numbers must match TypeInfo<T>::POOL below. Any value above 3 selects the float4x4 pool.
    switch (type) {
    case 0: return s_float2;
    case 1: return s_float3;
    case 2: return s_float4;
    case 3: return s_float4x3;
    default: return s_float4x4;
    }
}

// Maps an object struct to its pool number and its Python type at compile time, so that NewObject
// and DeallocObject for the same T agree on the pool.
template <typename T> struct TypeInfo;
template <> struct TypeInfo<PyFloat2> {
    static constexpr u32 POOL = 0;
    static PyTypeObject* Type() { return &PyFloat2Type; }
};
template <> struct TypeInfo<PyFloat3> {
    static constexpr u32 POOL = 1;
    static PyTypeObject* Type() { return &PyFloat3Type; }
};
template <> struct TypeInfo<PyFloat4> {
    static constexpr u32 POOL = 2;
    static PyTypeObject* Type() { return &PyFloat4Type; }
};
template <> struct TypeInfo<PyFloat4x3> {
    static constexpr u32 POOL = 3;
    static PyTypeObject* Type() { return &PyFloat4x3Type; }
};
template <> struct TypeInfo<PyFloat4x4> {
    static constexpr u32 POOL = 4;
    static PyTypeObject* Type() { return &PyFloat4x4Type; }
};

template <typename T>
T* NewObject() {
    // Takes a block, then lets PyObject_Init set the type and a reference count of 1. The vector
    // or matrix inside is left uninitialised, so the caller must fill it before a script can see
    // the object. Null means MemoryError is pending.
    void* block = Pool(TypeInfo<T>::POOL).Alloc();
    if (!block) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject_Init(static_cast<PyObject*>(block), TypeInfo<T>::Type());
    return static_cast<T*>(block);
}

template <typename T>
void DeallocObject(PyObject* self) {
    // The object owns no other Python objects and its type is static, so there is no reference to
    // drop before the block goes back to the pool.
    Pool(TypeInfo<T>::POOL).Free(self);
}

// [SECTION] Pending errors
// Pending errors inside a converter. A converter may meet an error already
// pending (an earlier converter of the same call) and may run script code
// (__float__, __index__), which must not run with an error set. The first
// error is kept aside while the converter works and is pending again when it
// returns; later errors of the same call are dropped.

class CErrorKeep {
public:
    // Starts by taking over whatever error is already pending, which leaves the indicator clear
    // for the conversions that follow.
    CErrorKeep() { Absorb(); }
    // PyErr_Restore takes over the three references, so they are not released here. The clear
    // before it drops an error raised since the last Absorb. When nothing was kept, the indicator
    // is left as it is.
    ~CErrorKeep() {
        if (m_type) {
            PyErr_Clear();
            PyErr_Restore(m_type, m_value, m_traceback);
        }
    }
    // Call after a conversion that failed. The first error is moved into the members, later ones
    // are discarded; either way the indicator is clear afterwards, so the next conversion may run
    // script code.
    void Absorb() {
        if (!PyErr_Occurred())
            return;
        if (m_type) {
            PyErr_Clear();
            return;
        }
        PyErr_Fetch(&m_type, &m_value, &m_traceback);
    }

private:
    // Owned references to the kept error; a null type means none is kept.
    PyObject* m_type = nullptr;
    PyObject* m_value = nullptr;
    PyObject* m_traceback = nullptr;
};

// The interpreter's float conversion, -1 with the error pending on failure.
float FloatOf(PyObject* obj, CErrorKeep& keep) {
    double d = PyFloat_AsDouble(obj);
    // -1.0 is also a valid result, so the indicator decides. That works because the keeper has
    // left it clear before the call.
    if (d == -1.0 && PyErr_Occurred()) {
        keep.Absorb();
        return -1.0f;
    }
    return float(d);
}

// The integer conversion: floats truncate toward zero, other objects go
// through their index conversion; -1 with the error pending on failure.
int IntOf(PyObject* obj, CErrorKeep& keep) {
    // Floats are handled first because PyNumber_Index refuses them. -2.7 becomes -2, and 1e10 is
    // an OverflowError.
    if (PyFloat_Check(obj)) {
        double d = PyFloat_AS_DOUBLE(obj);
        // Not-a-number has to be caught here: both comparisons of the range test below are false
        // for it, and it would reach the cast.
        if (std::isnan(d)) {
            PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
            keep.Absorb();
            return -1;
        }
        // Truncating before the range test lets 2147483647.9 through as 2147483647. Infinity stays
        // infinite and fails the test.
        d = std::trunc(d);
        if (d < double(INT_MIN) || d > double(INT_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
            keep.Absorb();
            return -1;
        }
        return int(d);
    }
    PyObject* index = PyNumber_Index(obj);
    if (!index) {
        keep.Absorb();
        return -1;
    }
    long value = PyLong_AsLong(index);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) {
        keep.Absorb();
        return -1;
    }
    // Where long has 64 bits, PyLong_AsLong accepts values that do not fit an int, and this test
    // rejects them. Where long has 32 bits, PyLong_AsLong has already raised the OverflowError
    // itself.
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        keep.Absorb();
        return -1;
    }
    return int(value);
}

// A tuple of `count` items converted item by item, else the object's float
// conversion copied to every component.
void FloatsOfAny(float* out, int count, PyObject* obj) {
    // All `count` floats are written even on failure: a bad item becomes -1 and the items after it
    // are still converted. A tuple of another length falls through to the plain float conversion,
    // which fails and leaves -1 in every component. The error becomes pending again when `keep`
    // goes out of scope.
    CErrorKeep keep;
    if (PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == count) {
        for (int i = 0; i < count; ++i)
            out[i] = FloatOf(PyTuple_GET_ITEM(obj, i), keep);
        return;
    }
    const float value = FloatOf(obj, keep);
    for (int i = 0; i < count; ++i)
        out[i] = value;
}

// The TypeError of a failed conversion to `count` floats says what is taken
// and what was given (the number's own message names neither).
void SayFloatsTaken(PyObject* obj, int count) {
    // The old error is dropped, then the items are converted again to find the one that fails,
    // which needs a clear indicator and may run an item's __float__ a second time. For (1, "a", 3)
    // the message is "item 1 of the tuple must be a number, not str". If no item is singled out,
    // the general message below is used.
    PyErr_Clear();
    if (PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == count) {
        for (int i = 0; i < count; ++i) {
            PyObject* item = PyTuple_GET_ITEM(obj, i);
            if (PyFloat_AsDouble(item) == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "item %d of the tuple must be a number, not %s", i,
                             Py_TYPE(item)->tp_name);
                return;
            }
        }
    }
    if (PyTuple_Check(obj) || PyList_Check(obj))
        PyErr_Format(PyExc_TypeError, "expected %d numbers (a tuple of %d, a core.float%d or one number), not a %s of %zd",
                     count, count, count, Py_TYPE(obj)->tp_name, Py_SIZE(obj));
    else
        PyErr_Format(PyExc_TypeError, "expected %d numbers (a tuple of %d, a core.float%d or one number), not %s", count,
                     count, count, Py_TYPE(obj)->tp_name);
}

void FloatsOf(float* out, int count, PyObject* obj) {
    // A TypeError pending after the conversion gets the clearer wording. Other kinds, such as the
    // OverflowError of an int too large for a double, keep their own text.
    FloatsOfAny(out, count, obj);
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_TypeError))
        SayFloatsTaken(obj, count);
}

}  // namespace

// [SECTION] Converters

bool PyArgNamed(const char* call, const char* argument) {
    // Meant to be called right after a converter: true means no error is pending and the caller
    // can go on, false means the caller should return its failure value.
    if (!PyErr_Occurred())
        return true;
    // Errors of other kinds, such as MemoryError or KeyboardInterrupt, are not about the argument
    // and stay pending unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
        return false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // A fetched value may be null or not yet an exception instance; normalising makes it one, so
    // that PyObject_Str below yields the message.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* said = text ? PyUnicode_AsUTF8(text) : nullptr;
    if (!said)
        PyErr_Clear();
    // The error keeps its type and gains a prefix: for call "f" and argument "a" the text starts
    // with "f() argument 'a': ". `said` points into `text`, so `text` may be released only after
    // the formatting.
    PyErr_Format(type, "%s() argument '%s': %s", call, argument, said ? said : "not taken");
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return false;
}

int PyArgU32(PyObject* obj, void* out) {
    // Follows the contract of the "O&" argument format: 1 on success, 0 with an error pending, and
    // `out` untouched on failure. PyNumber_Index refuses floats, while a bool passes as 0 or 1.
    PyObject* index = PyNumber_Index(obj);
    if (!index)
        return 0;
    int overflow = 0;
    // An int beyond the long long range gives -1 with `overflow` set and no exception, so it
    // reaches the range test below and gets the same message as any other value out of range.
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred())
        return 0;
    if (overflow || value < 0 || value > 0xffffffffLL) {
        PyErr_SetString(PyExc_OverflowError, "unsigned int is out of range (0 to 4294967295)");
        return 0;
    }
    *static_cast<u32*>(out) = u32(value);
    return 1;
}

void PyAsInt3(int out[3], PyObject* obj) {
    // A failed component becomes -1 and the error is pending on return. (1, 2.9, -3.5) gives 1, 2,
    // -3; a single number is converted once and copied to all three.
    CErrorKeep keep;
    if (PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == 3) {
        for (int i = 0; i < 3; ++i)
            out[i] = IntOf(PyTuple_GET_ITEM(obj, i), keep);
        return;
    }
    out[0] = out[1] = out[2] = IntOf(obj, keep);
}

void PyAsFloat2(float2* out, PyObject* obj) {
    // Takes a float2, a tuple of two, or one number for both components. The other vector types
    // define no float conversion, so they end in a TypeError. Passing &out->x as an array relies
    // on the components lying next to each other.
    if (PyFloat2Check(obj)) {
        *out = reinterpret_cast<PyFloat2*>(obj)->v;
        return;
    }
    FloatsOf(&out->x, 2, obj);
}

void PyAsFloat3(float3* out, PyObject* obj) {
    if (PyFloat3Check(obj)) {
        *out = reinterpret_cast<PyFloat3*>(obj)->v;
        return;
    }
    if (PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == 3) {
        FloatsOf(&out->x, 3, obj);
        return;
    }
    // A float4 is accepted where three components are wanted, and its w is dropped.
    if (PyFloat4Check(obj)) {
        const float4& v = reinterpret_cast<PyFloat4*>(obj)->v;
        out->x = v.x;
        out->y = v.y;
        out->z = v.z;
        return;
    }
    FloatsOf(&out->x, 3, obj);
}

void PyAsFloat4(float4* out, PyObject* obj) {
    if (PyFloat4Check(obj)) {
        *out = reinterpret_cast<PyFloat4*>(obj)->v;
        return;
    }
    if (PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == 4) {
        FloatsOf(&out->x, 4, obj);
        return;
    }
    // An int is read as a packed colour with w in the top byte, then x, y and z: 0x80ff0000 gives
    // x = 1, y = 0, z = 0, w = 128/255. The int 1 is therefore (0, 0, 1/255, 0), while the float
    // 1.0 gives four ones through FloatsOf.
    if (PyLong_Check(obj)) {
        CErrorKeep keep;
        u32 v;
        if (!PyArgU32(obj, &v)) {
            keep.Absorb();
            *out = float4{-1.0f, -1.0f, -1.0f, -1.0f};
            return;
        }
        out->x = float((v >> 16) & 255) / 255.0f;
        out->y = float((v >> 8) & 255) / 255.0f;
        out->z = float(v & 255) / 255.0f;
        out->w = float(v >> 24) / 255.0f;
        return;
    }
    FloatsOf(&out->x, 4, obj);
}

static u32 ColorChannel(float c) {
    // Clamping before the multiplication keeps the value passed on between 0 and 255, so a channel
    // cannot spill into its neighbour when PyAsColor shifts it into place.
    c = c > 0.0f ? c : 0.0f;  // not-a-number fails the test and becomes 0
    c = c < 1.0f ? c : 1.0f;
    return BitMathFloorToUint(c * 255.0f);
}

void PyAsColor(u32* out, PyObject* obj) {
    // An int is stored as it is, without a trip through floats. One outside the 32-bit range
    // leaves all bits set and the OverflowError pending.
    if (PyLong_Check(obj)) {
        CErrorKeep keep;
        if (!PyArgU32(obj, out)) {
            keep.Absorb();
            *out = 0xffffffffu;
        }
        return;
    }
    // Packs in the layout that PyAsFloat4 unpacks, so (1, 0, 0, 1) becomes 0xffff0000. When the
    // conversion fails, its -1 components clamp to 0 and the colour is 0 with the error pending,
    // so callers must check the error and not the value.
    float4 v;
    PyAsFloat4(&v, obj);
    *out = ColorChannel(v.z) | (ColorChannel(v.y) << 8) | (ColorChannel(v.x) << 16) |
           (ColorChannel(v.w) << 24);
}

// Like the four functions after it, copies the value into a new object and returns a new
// reference, or null with MemoryError pending.
PyObject* PyFloat2FromVector(const float2& v) {
    PyFloat2* obj = NewObject<PyFloat2>();
    if (obj)
        obj->v = v;
    return reinterpret_cast<PyObject*>(obj);
}

PyObject* PyFloat3FromVector(const float3& v) {
    PyFloat3* obj = NewObject<PyFloat3>();
    if (obj)
        obj->v = v;
    return reinterpret_cast<PyObject*>(obj);
}

PyObject* PyFloat4FromVector(const float4& v) {
    PyFloat4* obj = NewObject<PyFloat4>();
    if (obj)
        obj->v = v;
    return reinterpret_cast<PyObject*>(obj);
}

PyObject* PyFloat4x3FromMatrix(const float4x3& m) {
    PyFloat4x3* obj = NewObject<PyFloat4x3>();
    if (obj)
        obj->m = m;
    return reinterpret_cast<PyObject*>(obj);
}

PyObject* PyFloat4x4FromMatrix(const float4x4& m) {
    PyFloat4x4* obj = NewObject<PyFloat4x4>();
    if (obj)
        obj->m = m;
    return reinterpret_cast<PyObject*>(obj);
}

// The pointer leads into the object itself: writes through it are seen by scripts, and it is valid
// only while the caller keeps the object alive. The type is asserted, not reported as a Python
// error, so check it beforehand.
float4x3* PyFloat4x3AsMatrix(PyObject* obj) {
    ASSERT(obj->ob_type == &PyFloat4x3Type);
    return &reinterpret_cast<PyFloat4x3*>(obj)->m;
}

float4x4* PyFloat4x4AsMatrix(PyObject* obj) {
    ASSERT(obj->ob_type == &PyFloat4x4Type);
    return &reinterpret_cast<PyFloat4x4*>(obj)->m;
}

// `type` is the pool number used in Pool: 0 to 2 for float2 to float4, 3 for float4x3, 4 for
// float4x4.
u32 PyCoreTypesPoolUsed(u32 type) {
    return Pool(type).Used();
}

// [SECTION] Vector types: constructors, number protocol, text, hash

namespace {

// Gives the templates below the component count and the matching public converter. `out` must have
// room for N floats.
template <typename T> struct Vec;
template <> struct Vec<PyFloat2> {
    static constexpr int N = 2;
    static void Read(float* out, PyObject* obj) { PyAsFloat2(reinterpret_cast<float2*>(out), obj); }
};
template <> struct Vec<PyFloat3> {
    static constexpr int N = 3;
    static void Read(float* out, PyObject* obj) { PyAsFloat3(reinterpret_cast<float3*>(out), obj); }
};
template <> struct Vec<PyFloat4> {
    static constexpr int N = 4;
    static void Read(float* out, PyObject* obj) { PyAsFloat4(reinterpret_cast<float4*>(out), obj); }
};

// Returns the N components as an array inside the object, without a type check; the caller must
// know that `obj` is a T.
template <typename T> float* Comps(PyObject* obj) {
    return &reinterpret_cast<T*>(obj)->v.x;
}

template <typename T> PyObject* NewVector(const float* comps) {
    T* obj = NewObject<T>();
    if (!obj)
        return nullptr;
    float* dest = &obj->v.x;
    for (int i = 0; i < Vec<T>::N; ++i)
        dest[i] = comps[i];
    return reinterpret_cast<PyObject*>(obj);
}

// One operand of a binary operation, by the mixed-operand rules: the type
// itself; an int (bool included) on either side as a vector of its value; a
// float on the right side, copied to every component. Anything else (a float
// on the left, a tuple, another vector type) is not taken: 0. -1 when the
// int's float value cannot be had (error pending).
template <typename T> int Operand(float* out, PyObject* obj, bool right) {
    // The int case below does not go through Vec<T>::Read, which for float4 would unpack the
    // number as a colour: here 2 means (2, 2, 2, 2).
    if (Py_TYPE(obj) == TypeInfo<T>::Type()) {
        const float* c = Comps<T>(obj);
        for (int i = 0; i < Vec<T>::N; ++i)
            out[i] = c[i];
        return 1;
    }
    if (PyLong_Check(obj)) {
        const double d = PyLong_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred())
            return -1;
        for (int i = 0; i < Vec<T>::N; ++i)
            out[i] = float(d);
        return 1;
    }
    // So `v * 2.0` works, while for `2.0 * v` the left operand is not taken and Python ends with a
    // TypeError.
    if (right && PyFloat_Check(obj)) {
        Vec<T>::Read(out, obj);
        return PyErr_Occurred() ? -1 : 1;
    }
    return 0;
}

enum EOp { OP_ADD, OP_SUB, OP_MUL, OP_DIV };

template <typename T, EOp OP> PyObject* VecBinary(PyObject* a, PyObject* b) {
    constexpr int N = Vec<T>::N;
    float va[N], vb[N], r[N];
    // Python calls this slot with the operands in written order, even when just the right one is a
    // vector, so `10 - v` arrives with the int in `a` and is computed as 10 minus the component.
    // NotImplemented lets Python try the other operand's type before it raises a TypeError, which
    // is how float2 + float3 ends.
    const int ra = Operand<T>(va, a, false);
    if (ra <= 0)
        return ra < 0 ? nullptr : Py_NewRef(Py_NotImplemented);
    const int rb = Operand<T>(vb, b, true);
    if (rb <= 0)
        return rb < 0 ? nullptr : Py_NewRef(Py_NotImplemented);
    for (int i = 0; i < N; ++i) {
        // OP is a template argument, so the choice is fixed at compile time. Division follows
        // float rules: a zero divisor gives infinity or not-a-number, not ZeroDivisionError.
        switch (OP) {
        case OP_ADD: r[i] = va[i] + vb[i]; break;
        case OP_SUB: r[i] = va[i] - vb[i]; break;
        case OP_MUL: r[i] = va[i] * vb[i]; break;
        case OP_DIV: r[i] = va[i] / vb[i]; break;
        }
    }
    return NewVector<T>(r);
}

template <typename T> PyObject* VecNegative(PyObject* self) {
    float r[Vec<T>::N];
    // Subtracting from 0 turns a zero component into +0, where a plain minus would give -0 and
    // print as "-0".
    const float* c = Comps<T>(self);
    for (int i = 0; i < Vec<T>::N; ++i)
        r[i] = 0.0f - c[i];
    return NewVector<T>(r);
}

template <typename T> PyObject* VecPositive(PyObject* self) {
    // Returns a new object, not `self`: components are writable, so a shared object would change
    // along with the original.
    return NewVector<T>(Comps<T>(self));
}

template <typename T> PyObject* VecAbsolute(PyObject* self) {
    float r[Vec<T>::N];
    const float* c = Comps<T>(self);
    for (int i = 0; i < Vec<T>::N; ++i)
        r[i] = std::fabs(c[i]);
    return NewVector<T>(r);
}

template <typename T> int VecBool(PyObject* self) {
    // True if any component differs from 0. -0 counts as zero, and not-a-number counts as
    // non-zero.
    const float* c = Comps<T>(self);
    for (int i = 0; i < Vec<T>::N; ++i)
        if (c[i] != 0.0f)
            return 1;
    return 0;
}

template <typename T> Py_hash_t VecHash(PyObject* self) {
    // Covers the component bytes alone; the object head must stay out because its reference count
    // changes.
    return Py_hash_t(HashBytes(Comps<T>(self), u32(sizeof(float) * Vec<T>::N)));
}

template <typename T> PyNumberMethods MakeNumberMethods() {
    // Slots left null are unsupported. Without in-place slots `v += w` falls back to nb_add and
    // binds the name to a new object; without nb_float and nb_index a vector is refused wherever a
    // single number is expected.
    PyNumberMethods nb = {};
    nb.nb_add = VecBinary<T, OP_ADD>;
    nb.nb_subtract = VecBinary<T, OP_SUB>;
    nb.nb_multiply = VecBinary<T, OP_MUL>;
    nb.nb_true_divide = VecBinary<T, OP_DIV>;
    nb.nb_negative = VecNegative<T>;
    nb.nb_positive = VecPositive<T>;
    nb.nb_absolute = VecAbsolute<T>;
    nb.nb_bool = VecBool<T>;
    return nb;
}

// The type objects keep pointers to these tables, so they need static storage.
PyNumberMethods s_float2Number = MakeNumberMethods<PyFloat2>();
PyNumberMethods s_float3Number = MakeNumberMethods<PyFloat3>();
PyNumberMethods s_float4Number = MakeNumberMethods<PyFloat4>();

// float() of a constructor argument; a missing one is a TypeError that names
// the call and the component.
bool ComponentOf(float* out, PyObject* obj, const char call[], const char component[]) {
    // The constructors parse their arguments as optional, so a missing one arrives here as null
    // and gets this message instead of Python's generic one.
    if (!obj) {
        PyErr_Format(PyExc_TypeError, "%s() missing its %s component", call, component);
        return false;
    }
    // This is Python's float(), which also reads numeric text: float2("1.5", 2) gives (1.5, 2).
    // The result is a new reference.
    PyObject* f = PyNumber_Float(obj);
    if (!f)
        return false;
    *out = float(PyFloat_AS_DOUBLE(f));
    Py_DECREF(f);
    return true;
}

const char* const COMPONENT_NAMES[] = {"x", "y", "z", "w"};

PyObject* Float2New(PyTypeObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"x", "y", nullptr};
    // Borrowed references, left null by the "|" format for arguments not given. float2(1) thus
    // fails in ComponentOf with "float2() missing its y component".
    PyObject* o[2] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO:float2", const_cast<char**>(kwlist), &o[0],
                                     &o[1]))
        return nullptr;
    float c[2];
    for (int i = 0; i < 2; ++i)
        if (!ComponentOf(&c[i], o[i], "float2", COMPONENT_NAMES[i]))
            return nullptr;
    return NewVector<PyFloat2>(c);
}

PyObject* Float3New(PyTypeObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"x", "y", "z", nullptr};
    PyObject* o[3] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOO:float3", const_cast<char**>(kwlist), &o[0],
                                     &o[1], &o[2]))
        return nullptr;
    float c[3];
    for (int i = 0; i < 3; ++i)
        if (!ComponentOf(&c[i], o[i], "float3", COMPONENT_NAMES[i]))
            return nullptr;
    return NewVector<PyFloat3>(c);
}

PyObject* Float4New(PyTypeObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"x", "y", "z", "w", nullptr};
    // Two forms share this constructor: four components, or one text in first place. The text
    // check must come first, because ComponentOf would try to read the whole text as a single
    // number.
    PyObject* o[4] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOO:float4", const_cast<char**>(kwlist),
                                     &o[0], &o[1], &o[2], &o[3]))
        return nullptr;
    float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (o[0] && (PyUnicode_Check(o[0]) || PyBytes_Check(o[0]))) {
        // The printed form "(x, y, z, w)", whole, and nothing beside it.
        if (o[1] || o[2] || o[3]) {
            PyErr_SetString(PyExc_TypeError, "float4() takes the text \"(x, y, z, w)\" alone");
            return nullptr;
        }
        const char* text = PyUnicode_Check(o[0]) ? PyUnicode_AsUTF8(o[0]) : PyBytes_AS_STRING(o[0]);
        if (!text)
            return nullptr;
        char end = 0;
        // Five conversions must succeed: the four numbers and the character right after the last,
        // which must be the closing bracket. "(1, 2, 3, 4)" yields 5, while "(1, 2, 3)" stops at
        // the missing comma with 3 and is a ValueError.
        if (std::sscanf(text, "(%g, %g, %g, %g%c", &c[0], &c[1], &c[2], &c[3], &end) != 5 || end != ')') {
            PyErr_Format(PyExc_ValueError, "float4() cannot read %R as \"(x, y, z, w)\"", o[0]);
            return nullptr;
        }
        return NewVector<PyFloat4>(c);
    }
    for (int i = 0; i < 4; ++i)
        if (!ComponentOf(&c[i], o[i], "float4", COMPONENT_NAMES[i]))
            return nullptr;
    return NewVector<PyFloat4>(c);
}

// Same text for printing, str and repr.
PyObject* Float2Str(PyObject* self) {
    // %g keeps six significant digits, so 0.1234567 shows as 0.123457, and a float4 read back from
    // its text may differ slightly from the original.
    const float2& v = reinterpret_cast<PyFloat2*>(self)->v;
    char text[128];
    StrPrintf(text, sizeof text, "(%g, %g)", double(v.x), double(v.y));
    return PyUnicode_FromString(text);
}

PyObject* Float3Str(PyObject* self) {
    const float3& v = reinterpret_cast<PyFloat3*>(self)->v;
    char text[128];
    StrPrintf(text, sizeof text, "(%g, %g, %g)", double(v.x), double(v.y), double(v.z));
    return PyUnicode_FromString(text);
}

PyObject* Float4Str(PyObject* self) {
    const float4& v = reinterpret_cast<PyFloat4*>(self)->v;
    char text[128];
    StrPrintf(text, sizeof text, "(%g, %g, %g, %g)", double(v.x), double(v.y), double(v.z),
              double(v.w));
    return PyUnicode_FromString(text);
}

PyObject* Float4Xyz(PyObject* self, PyObject*) {
    const float4& v = reinterpret_cast<PyFloat4*>(self)->v;
    // The result is a separate object; changing it leaves the float4 as it was.
    return PyFloat3FromVector(float3{v.x, v.y, v.z});
}

PyMethodDef s_float4Methods[] = {
    {"xyz", Float4Xyz, METH_VARARGS, "xyz() -> float3"},
    {nullptr, nullptr, 0, nullptr},
};

// Python reads and writes the float straight at this offset, the place of `v` in the object plus
// the component's place in `v`. Flags of 0 make it writable, and values are stored in single
// precision, so 0.1 does not read back as exactly 0.1.
#define ZX_VEC_MEMBER(T, c, doc) \
    {#c, T_FLOAT, Py_ssize_t(offsetof(T, v) + offsetof(decltype(T::v), c)), 0, doc}

PyMemberDef s_float2Members[] = {
    ZX_VEC_MEMBER(PyFloat2, x, "x component"),
    ZX_VEC_MEMBER(PyFloat2, y, "y component"),
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef s_float3Members[] = {
    ZX_VEC_MEMBER(PyFloat3, x, "x component"),
    ZX_VEC_MEMBER(PyFloat3, y, "y component"),
    ZX_VEC_MEMBER(PyFloat3, z, "z component"),
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef s_float4Members[] = {
    ZX_VEC_MEMBER(PyFloat4, x, "x component"),
    ZX_VEC_MEMBER(PyFloat4, y, "y component"),
    ZX_VEC_MEMBER(PyFloat4, z, "z component"),
    ZX_VEC_MEMBER(PyFloat4, w, "w component"),
    {nullptr, 0, 0, 0, nullptr},
};
#undef ZX_VEC_MEMBER

// [SECTION] float4x3

PyObject* Float4x3New(PyTypeObject*, PyObject* args, PyObject* kwds) {
    // Positional rows only.
    if (kwds && PyDict_GET_SIZE(kwds) != 0) {
        PyErr_SetString(PyExc_TypeError, "float4x3() takes its rows as positional arguments only");
        return nullptr;
    }
    PyObject* rows[3] = {};
    if (!PyArg_ParseTuple(args, "|OOO:float4x3", &rows[0], &rows[1], &rows[2]))
        return nullptr;
    float4x3 m;
    // Rows not given keep their identity values: float4x3((1, 0, 0, 5)) replaces row 0 and leaves
    // the other two.
    MathMatrix4x3Identity(&m);
    for (int i = 0; i < 3; ++i) {
        if (!rows[i])
            continue;
        float4 row;
        // A row may be anything PyAsFloat4 takes. The loop carries on after a failed row, because
        // the converter keeps the first error pending; the check after the loop then discards the
        // matrix.
        PyAsFloat4(&row, rows[i]);
        m[i][0] = row.x;
        m[i][1] = row.y;
        m[i][2] = row.z;
        m[i][3] = row.w;
    }
    if (PyErr_Occurred())
        return nullptr;
    return PyFloat4x3FromMatrix(m);
}

PyObject* Float4x3Str(PyObject* self) {
    // The matrix is stored as three rows of four but printed as four groups of three, one per
    // column: the first group is elements 0, 4, 8 and the last is 3, 7, 11, the origin. The text
    // is therefore the transpose of the rows given to the constructor.
    const float* m = &reinterpret_cast<PyFloat4x3*>(self)->m.m[0][0];
    char text[128];
    StrPrintf(text, sizeof text, "((%g, %g, %g), (%g, %g, %g), (%g, %g, %g), (%g, %g, %g))",
              double(m[0]), double(m[4]), double(m[8]), double(m[1]), double(m[5]), double(m[9]),
              double(m[2]), double(m[6]), double(m[10]), double(m[3]), double(m[7]),
              double(m[11]));
    return PyUnicode_FromString(text);
}

PyObject* Float4x3GetOrigin(PyObject* self, PyObject*) {
    const float4x3& m = reinterpret_cast<PyFloat4x3*>(self)->m;
    // The translation is the fourth column, the last number of each row: float4x3((1, 0, 0, 5))
    // has the origin (5, 0, 0).
    return PyFloat3FromVector(float3{m[0][3], m[1][3], m[2][3]});
}

PyObject* Float4x3RotationZXY(PyObject* self, PyObject* args) {
    float z, x, y;
    // Angles come in the order z, x, y. The matrix is changed in place and None is returned; when
    // parsing fails it is left untouched.
    if (!PyArg_ParseTuple(args, "fff:rotationZXY", &z, &x, &y))
        return nullptr;
    MathMatrix4x3FromEuler(&reinterpret_cast<PyFloat4x3*>(self)->m, z, x, y);
    Py_RETURN_NONE;
}

PyObject* Float4x3TransformCoord(PyObject* self, PyObject* args) {
    PyObject* pos;
    if (!PyArg_ParseTuple(args, "O:transformCoord", &pos))
        return nullptr;
    // Accepts what PyAsFloat3 accepts, so a float4 works with its w ignored. The error check comes
    // before the transform, since a failed conversion leaves -1 components that look like a real
    // position.
    float3 p, r;
    PyAsFloat3(&p, pos);
    if (PyErr_Occurred())
        return nullptr;
    MathMatrix4x3TransformPoint(reinterpret_cast<PyFloat4x3*>(self)->m, &r, p);
    return PyFloat3FromVector(r);
}

PyObject* Float4x3TransformVector(PyObject* self, PyObject* args) {
    PyObject* dir;
    if (!PyArg_ParseTuple(args, "O:transformVector", &dir))
        return nullptr;
    float3 d;
    PyAsFloat3(&d, dir);
    if (PyErr_Occurred())
        return nullptr;
    const float4x3& m = reinterpret_cast<PyFloat4x3*>(self)->m;
    float3 r;
    // Uses the first three columns and leaves out the fourth, so translation has no effect on a
    // direction: with the rows (1, 0, 0, 5), (0, 1, 0, 0), (0, 0, 1, 0) the vector (1, 2, 3) comes
    // back unchanged.
    r.x = m[0][0] * d.x + m[0][1] * d.y + m[0][2] * d.z;
    r.y = m[1][0] * d.x + m[1][1] * d.y + m[1][2] * d.z;
    r.z = m[2][0] * d.x + m[2][1] * d.y + m[2][2] * d.z;
    return PyFloat3FromVector(r);
}

PyMethodDef s_float4x3Methods[] = {
    {"getOrigin", Float4x3GetOrigin, METH_VARARGS, "getOrigin() -> float3"},
    {"rotationZXY", Float4x3RotationZXY, METH_VARARGS,
     "rotationZXY(zAngle, xAngle, yAngle)\n\nSet matrix to rotation based on Euler angles"},
    {"transformCoord", Float4x3TransformCoord, METH_VARARGS,
     "transformCoord(pos) -> float3\n\nTransform position by the matrix"},
    {"transformVector", Float4x3TransformVector, METH_VARARGS,
     "transformVector(dir) -> float3\n\nTransform direction by the matrix"},
    {nullptr, nullptr, 0, nullptr},
};

// [SECTION] float4x4

PyObject* Float4x4New(PyTypeObject*, PyObject* args, PyObject* kwds) {
    // Always identity: an argument would be one it cannot use.
    if (PyTuple_GET_SIZE(args) != 0 || (kwds && PyDict_GET_SIZE(kwds) != 0)) {
        PyErr_SetString(PyExc_TypeError, "float4x4() takes no arguments (it is the identity)");
        return nullptr;
    }
    float4x4 m;
    MathMatrix4x4Identity(&m);
    return PyFloat4x4FromMatrix(m);
}

PyObject* Float4x4Str(PyObject* self) {
    // Printed in storage order, four numbers to a group, unlike float4x3, which prints by column.
    const float* m = &reinterpret_cast<PyFloat4x4*>(self)->m.m[0][0];
    // The longest %g form of a float, such as -1.17549e-38, has 12 characters; sixteen of them and
    // 40 characters of punctuation make 232, which fits.
    char text[256];
    StrPrintf(text, sizeof text,
              "((%g, %g, %g, %g), (%g, %g, %g, %g), (%g, %g, %g, %g), (%g, %g, %g, %g))",
              double(m[0]), double(m[1]), double(m[2]), double(m[3]), double(m[4]), double(m[5]),
              double(m[6]), double(m[7]), double(m[8]), double(m[9]), double(m[10]),
              double(m[11]), double(m[12]), double(m[13]), double(m[14]), double(m[15]));
    return PyUnicode_FromString(text);
}

// Names count from 1 and offsets from 0: _23 is element (2 - 1) * 4 + (3 - 1) = 6, 24 bytes into
// the matrix. The members are writable, and since the constructor takes no arguments they are how
// a script fills the matrix. r and c must be literal digits because they also form the name.
#define ZX_MAT_MEMBER(r, c) \
    {"_" #r #c, T_FLOAT, Py_ssize_t(offsetof(PyFloat4x4, m) + sizeof(float) * ((r - 1) * 4 + (c - 1))), 0, ""}

PyMemberDef s_float4x4Members[] = {
    ZX_MAT_MEMBER(1, 1), ZX_MAT_MEMBER(1, 2), ZX_MAT_MEMBER(1, 3), ZX_MAT_MEMBER(1, 4),
    ZX_MAT_MEMBER(2, 1), ZX_MAT_MEMBER(2, 2), ZX_MAT_MEMBER(2, 3), ZX_MAT_MEMBER(2, 4),
    ZX_MAT_MEMBER(3, 1), ZX_MAT_MEMBER(3, 2), ZX_MAT_MEMBER(3, 3), ZX_MAT_MEMBER(3, 4),
    ZX_MAT_MEMBER(4, 1), ZX_MAT_MEMBER(4, 2), ZX_MAT_MEMBER(4, 3), ZX_MAT_MEMBER(4, 4),
    {nullptr, 0, 0, 0, nullptr},
};
#undef ZX_MAT_MEMBER

// [SECTION] Type objects
// Type objects are filled once, before they are made ready.

void SetupTypes() {
    // A second pass would overwrite types already in use; resetting tp_flags alone would wipe the
    // ready mark that PyType_Ready sets.
    static bool s_done = false;
    if (s_done)
        return;
    s_done = true;

    PyTypeObject* t = &PyFloat2Type;
    // Python splits this at the last dot: the type's __module__ is "core" and its __name__
    // "float2".
    t->tp_name = "core.float2";
    t->tp_basicsize = sizeof(PyFloat2);
    t->tp_dealloc = DeallocObject<PyFloat2>;
    t->tp_repr = Float2Str;
    t->tp_str = Float2Str;
    t->tp_as_number = &s_float2Number;
    t->tp_hash = VecHash<PyFloat2>;
    // Without Py_TPFLAGS_BASETYPE scripts cannot derive from the type. The code relies on that:
    // the constructors ignore the type they are passed, and DeallocObject returns the block to a
    // pool of fixed size.
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    t->tp_doc = "core.float2(x, y) -> core.float2\n\nfloat2";
    t->tp_members = s_float2Members;
    // All arguments are handled in tp_new. No tp_init is set, and the one inherited from object
    // accepts extra arguments when tp_new is overridden.
    t->tp_new = Float2New;

    t = &PyFloat3Type;
    t->tp_name = "core.float3";
    t->tp_basicsize = sizeof(PyFloat3);
    t->tp_dealloc = DeallocObject<PyFloat3>;
    t->tp_repr = Float3Str;
    t->tp_str = Float3Str;
    t->tp_as_number = &s_float3Number;
    t->tp_hash = VecHash<PyFloat3>;
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    t->tp_doc = "core.float3(x, y, z) -> core.float3\n\nfloat3";
    t->tp_members = s_float3Members;
    t->tp_new = Float3New;

    t = &PyFloat4Type;
    t->tp_name = "core.float4";
    t->tp_basicsize = sizeof(PyFloat4);
    t->tp_dealloc = DeallocObject<PyFloat4>;
    t->tp_repr = Float4Str;
    t->tp_str = Float4Str;
    t->tp_as_number = &s_float4Number;
    t->tp_hash = VecHash<PyFloat4>;
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    t->tp_doc = "core.float4(x, y, z, w) -> core.float4\ncore.float4(\"(x, y, z, w)\") -> core.float4 read from its printed form\n\nfloat4";
    t->tp_methods = s_float4Methods;
    t->tp_members = s_float4Members;
    t->tp_new = Float4New;

    t = &PyFloat4x3Type;
    t->tp_name = "core.float4x3";
    t->tp_basicsize = sizeof(PyFloat4x3);
    t->tp_dealloc = DeallocObject<PyFloat4x3>;
    // No tp_repr is set for the matrix types, so repr() gives Python's default object form and
    // just str() shows the numbers. They have no number methods either.
    t->tp_str = Float4x3Str;
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    t->tp_doc = "core.float4x3() -> 4x3 matrix\ncore.float4x3(x, y, z) -> 4x3 matrix\n";
    t->tp_methods = s_float4x3Methods;
    t->tp_new = Float4x3New;

    t = &PyFloat4x4Type;
    t->tp_name = "core.float4x4";
    t->tp_basicsize = sizeof(PyFloat4x4);
    t->tp_dealloc = DeallocObject<PyFloat4x4>;
    t->tp_str = Float4x4Str;
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    t->tp_doc = "core.float4x4() -> the identity core.float4x4\n\nfloat4x4";
    t->tp_members = s_float4x4Members;
    t->tp_new = Float4x4New;
}

}  // namespace

// Only the object head is given here; SetupTypes fills the rest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PyFloat2Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PyFloat3Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PyFloat4Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PyFloat4x3Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject PyFloat4x4Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

void PyCoreTypesAdd(PyObject* module) {
    // Must come before PyType_Ready, which derives the inherited slots and the attribute
    // dictionary from the fields filled there.
    SetupTypes();
    static const struct {
        const char* name;
        PyTypeObject* type;
    } s_types[] = {
        {"float2", &PyFloat2Type},   {"float3", &PyFloat3Type},     {"float4", &PyFloat4Type},
        {"float4x3", &PyFloat4x3Type}, {"float4x4", &PyFloat4x4Type},
    };
    // Returns with no error pending from these calls. If a type cannot be made ready the loop
    // ends, so that type and those after it in the table are absent from the module; a failed add
    // leaves out that one name.
    for (const auto& entry : s_types) {
        if (PyType_Ready(entry.type) < 0) {
            PyErr_Clear();
            break;
        }
        // The module takes its own reference, so the one the static type object starts with is not
        // given away.
        if (PyModule_AddObjectRef(module, entry.name, reinterpret_cast<PyObject*>(entry.type)) < 0)
            PyErr_Clear();
    }
}
