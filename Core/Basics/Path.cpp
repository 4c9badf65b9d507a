// Path text operations.
#include "Core/Basics/Path.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"

namespace {

// Copies [begin, end) into a PATH_PART_CHARS buffer, cut to 255 units.
void CopyPart(wchar* dest, const wchar* begin, const wchar* end) {
    if (!dest)
        return;
    u32 count = u32(end - begin);
    if (count > PATH_PART_CHARS - 1)
        count = PATH_PART_CHARS - 1;
    for (u32 i = 0; i < count; ++i)
        dest[i] = begin[i];
    dest[count] = 0;
}

// Output cursor of PathMake: writes while room is left, '/' becomes '\'.
struct Writer {
    wchar* p;
    u32 room;

    // Copies src; true when it was copied whole.
    bool Put(const wchar* src) {
        for (; *src; ++src) {
            if (!room)
                return false;
            *p++ = PathToBackslash(*src);
            --room;
        }
        return true;
    }
    void Put(wchar ch) {
        if (room) {
            *p++ = ch;
            --room;
        }
    }
};

// A copy of a string that may alias the output buffer.
class AliasCopy {
public:
    AliasCopy(const wchar* src, const wchar* dest) : m_text(src), m_heap(nullptr) {
        if (!src || src != dest)
            return;
        u32 chars = StrLen(src) + 1;
        wchar* copy = m_local;
        if (chars > arrsize(m_local))
            copy = m_heap = static_cast<wchar*>(MEMALLOC(chars * sizeof(wchar)));
        StrCopy(copy, src, chars);
        m_text = copy;
    }
    ~AliasCopy() { MemFree(m_heap); }
    const wchar* Get() const { return m_text; }

private:
    const wchar* m_text;
    wchar* m_heap;
    wchar m_local[PATH_MAX_CHARS];
};

}  // namespace

bool PathIsUncPrefix(const wchar path[]) {
    return IsSlash(path[0]) && IsSlash(path[1]);
}

const wchar* PathSkipUncPrefix(const wchar path[]) {
    if (!PathIsUncPrefix(path))
        return path;
    const wchar* p = path + 2;
    while (*p && !IsSlash(*p))  // server
        ++p;
    if (!*p)
        return p;
    ++p;
    while (*p && !IsSlash(*p))  // share
        ++p;
    return p;
}

const wchar* PathSkipComponent(const wchar path[]) {
    const wchar* p = path;
    while (*p && !IsSlash(*p))
        ++p;
    return *p ? p + 1 : p;
}

bool PathIsRelative(const wchar src[]) {
    ASSERT(src);
    if (!src[0])
        return true;
    if (IsSlash(src[0]) || src[1] == u':')
        return false;
    return true;
}

const wchar* PathGetName(const wchar path[]) {
    ASSERT(path);
    const wchar* name = PathSkipUncPrefix(path);
    for (const wchar* p = name; *p; ++p) {
        if (IsSlash(*p) || *p == u':')
            name = p + 1;
    }
    return name;
}

wchar* PathGetName(wchar path[]) {
    return const_cast<wchar*>(PathGetName(static_cast<const wchar*>(path)));
}

const wchar* PathGetExt(const wchar path[]) {
    ASSERT(path);
    const wchar* p = PathGetName(path);
    const wchar* dot = nullptr;
    for (; *p; ++p) {
        if (*p == u'.')
            dot = p;
    }
    return dot ? dot : p;
}

wchar* PathGetExt(wchar path[]) {
    return const_cast<wchar*>(PathGetExt(static_cast<const wchar*>(path)));
}

void PathSplit(wchar* drive, const wchar path[], wchar* dir, wchar* name, wchar* ext) {
    ASSERT(path);
    ASSERT(path != drive);
    ASSERT(path != dir);
    ASSERTMSG(path != name, "path != fname");
    ASSERT(path != ext);

    // Drive: the network prefix or a letter with its ':'.
    const wchar* rest = path;
    if (PathIsUncPrefix(path))
        rest = PathSkipUncPrefix(path);
    else if (path[0] && path[1] == u':')
        rest = path + 2;
    CopyPart(drive, path, rest);

    const wchar* lastSlash = nullptr;
    const wchar* lastDot = nullptr;
    const wchar* end = rest;
    for (; *end; ++end) {
        if (IsSlash(*end))
            lastSlash = end;
        else if (*end == u'.')
            lastDot = end;
    }
    const wchar* dirEnd = lastSlash ? lastSlash + 1 : rest;
    CopyPart(dir, rest, dirEnd);
    if (lastDot && lastDot >= dirEnd) {
        CopyPart(name, dirEnd, lastDot);
        CopyPart(ext, lastDot, end);
    } else {
        CopyPart(name, dirEnd, end);
        CopyPart(ext, end, end);
    }
}

void PathMake(const wchar drive[], wchar* path, u32 destChars, const wchar dir[], const wchar name[],
              const wchar ext[]) {
    ASSERT(path);
    ASSERT(path != drive);
    ASSERT(path != dir);
    ASSERTMSG(path != name, "path != fname");
    ASSERT(path != ext);
    if (!destChars)
        return;

    Writer out = {path, destChars - 1};
    // A network drive with an empty share ends with its separator; it is
    // written as given, so that splitting and making again keep the text.
    if (drive)
        out.Put(drive);
    if (dir && dir[0]) {
        if (out.Put(dir) && out.p[-1] != u'\\')
            out.Put(u'\\');
    }
    if (name && name[0])
        out.Put(IsSlash(name[0]) ? name + 1 : name);
    if (ext && ext[0]) {
        if (ext[0] != u'.')
            out.Put(u'.');
        out.Put(ext);
    }
    *out.p = 0;
}

void PathJoin(wchar* dst, const wchar dir[], const wchar name[], u32 dstChars) {
    ASSERT(dst);
    ASSERT(dstChars);
    AliasCopy dirCopy(dir, dst);
    AliasCopy nameCopy(name, dst);
    PathMake(nullptr, dst, dstChars, dirCopy.Get(), nameCopy.Get(), nullptr);
}

void PathGetDir(wchar* dst, const wchar src[], u32 dstChars) {
    ASSERT(dst);
    ASSERT(src);
    ASSERT(dstChars);
    wchar drive[PATH_PART_CHARS], dir[PATH_PART_CHARS];
    PathSplit(drive, src, dir, nullptr, nullptr);
    PathMake(drive, dst, dstChars, dir, nullptr, nullptr);
}

void PathRemoveExt(wchar* dest, const wchar path[], u32 destChars) {
    wchar drive[PATH_PART_CHARS], dir[PATH_PART_CHARS], name[PATH_PART_CHARS];
    PathSplit(drive, path, dir, name, nullptr);
    PathMake(drive, dest, destChars, dir, name, nullptr);
}

void PathReplaceExt(wchar* dst, const wchar path[], const wchar ext[], u32 destChars) {
    ASSERT(dst != ext);
    wchar drive[PATH_PART_CHARS], dir[PATH_PART_CHARS], name[PATH_PART_CHARS];
    PathSplit(drive, path, dir, name, nullptr);
    PathMake(drive, dst, destChars, dir, name, ext);
}

void PathSetDefaultExt(wchar* dst, const wchar path[], const wchar ext[], u32 destChars) {
    ASSERT(dst != ext);
    wchar drive[PATH_PART_CHARS], dir[PATH_PART_CHARS], name[PATH_PART_CHARS], own[PATH_PART_CHARS];
    PathSplit(drive, path, dir, name, own);
    PathMake(drive, dst, destChars, dir, name, own[0] ? own : ext);
}

void PathCopyName(wchar* dest, const wchar path[], u32 destChars) {
    wchar name[PATH_PART_CHARS], ext[PATH_PART_CHARS];
    PathSplit(nullptr, path, nullptr, name, ext);
    PathMake(nullptr, dest, destChars, nullptr, name, ext);
}

int PathCompare(const wchar a[], const wchar b[], u32 count) {
    for (; count; --count, ++a, ++b) {
        wchar ca = PathToBackslash(*a);
        wchar cb = PathToBackslash(*b);
        if (ca >= u'A' && ca <= u'Z')
            ca = wchar(ca + (u'a' - u'A'));
        if (cb >= u'A' && cb <= u'Z')
            cb = wchar(cb + (u'a' - u'A'));
        if (ca != cb)
            return ca > cb ? 1 : -1;
        if (!ca)
            break;
    }
    return 0;
}

u32 PathCommonPrefixLength(const wchar src1[], const wchar src2[]) {
    ASSERT(src1);
    ASSERT(src2);
    const wchar* p1 = src1;
    const wchar* p2 = src2;
    u32 matched = 0;
    while (*p1 && *p2) {
        const wchar* next1 = PathSkipComponent(p1);
        const wchar* next2 = PathSkipComponent(p2);
        u32 len = u32(next1 - p1);
        if (len != u32(next2 - p2) || PathCompare(p1, p2, len))
            break;
        matched += len;
        p1 = next1;
        p2 = next2;
    }
    // A bare drive ("X:") counts with its root separator.
    if (matched == 2 && src1[1] == u':')
        return 3;
    return matched;
}

bool PathMakeRelative(wchar* dst, u32 fromKind, const wchar from[], u32 toKind, const wchar to[], u32 dstChars) {
    (void)toKind;  // `to` is taken as given, file or directory alike
    ASSERT(dst);
    ASSERT(from);
    ASSERT(to);
    ASSERT(dstChars);
    dst[0] = 0;

    wchar fromDirBuf[PATH_MAX_CHARS];
    const wchar* fromDir = from;
    if (!(fromKind & PATH_KIND_DIRECTORY)) {
        PathGetDir(fromDirBuf, from, arrsize(fromDirBuf));
        fromDir = fromDirBuf;
    }

    u32 prefix = PathCommonPrefixLength(from, to);
    if (!prefix)
        return false;
    // The shared part may reach past the from directory: into from's own name
    // (to names the same file) or past a bare drive. The relative path then
    // starts where the from directory ends.
    u32 fromDirLen = StrLen(fromDir);
    if (prefix > fromDirLen)
        prefix = fromDirLen;

    // One ".." for every component of the from directory after the prefix.
    bool first = true;
    for (const wchar* p = fromDir + prefix; *p;) {
        const wchar* next = PathSkipComponent(p);
        if (!IsSlash(*p)) {  // a doubled separator is no component
            StrAppend(dst, first ? u".." : u"\\..", dstChars);
            first = false;
        }
        p = next;
    }
    if (first)
        StrCopy(dst, u".", dstChars);

    if (!to[prefix])
        return true;
    // Join with exactly one separator: the one before the prefix, the one at
    // it, or (when the prefix stopped at a drive or at nothing) a new one.
    const wchar* rest = to + prefix;
    if (prefix && IsSlash(to[prefix - 1]))
        rest = to + prefix - 1;
    else if (!IsSlash(to[prefix]))
        StrAppend(dst, u"\\", dstChars);
    u32 len = StrLen(dst);
    for (; *rest && len + 1 < dstChars; ++rest)
        dst[len++] = PathToBackslash(*rest);
    dst[len] = 0;
    return true;
}
