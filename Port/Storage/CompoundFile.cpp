// [SECTION] index
//   Format         header, sector ids, directory entries, name order
//   Reader         the sector source, chains, the directory tree, streams
//   Writer         the in-memory store and the whole-file layout
//   Interface
#include "Port/Storage/CompoundFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Platform/Linux/FileLinux.h"

// [SECTION] Format

namespace {

constexpr u8 SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr u32 HEADER_BYTES = 512;
constexpr u32 SECTOR_BYTES = 512;      // version 3
constexpr u32 MINI_SECTOR_BYTES = 64;
// Decides where a stream lives: shorter ones in the mini stream, the rest in sectors of their own.
// ReadChain and Commit must split at the same size, and Load refuses a header that states another.
constexpr u32 MINI_STREAM_CUTOFF = 4096;
constexpr u32 DIR_ENTRY_BYTES = 128;
// The sector numbers that fit in the header after offset 0x4C: (512 - 76) / 4 = 109.
constexpr u32 HEADER_DIFAT_COUNT = 109;

[[maybe_unused]] constexpr u32 MAXREGSECT = 0xFFFFFFFAu;  // the highest regular sector number
// The special values lie above the regular sector numbers, so Chain rejects them as out of range,
// except ENDOFCHAIN, which ends its loop.
constexpr u32 DIFSECT = 0xFFFFFFFCu;
constexpr u32 FATSECT = 0xFFFFFFFDu;
constexpr u32 ENDOFCHAIN = 0xFFFFFFFEu;
constexpr u32 FREESECT = 0xFFFFFFFFu;
// Equal to FREESECT in value, but used for directory links, where it means no entry.
constexpr u32 NOSTREAM = 0xFFFFFFFFu;

constexpr u8 TYPE_STORAGE = 1;
constexpr u8 TYPE_STREAM = 2;
constexpr u8 TYPE_ROOT = 5;
constexpr u8 COLOR_RED = 0;
constexpr u8 COLOR_BLACK = 1;

// These helpers work byte by byte in little-endian order, so they need neither alignment nor a
// particular host byte order. The Put forms keep the low bits of the value.
u16 Get16(const u8* p) { return u16(p[0] | p[1] << 8); }
u32 Get32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u64 Get64(const u8* p) { return u64(Get32(p)) | u64(Get32(p + 4)) << 32; }
void Put16(u8* p, u32 v) { p[0] = u8(v); p[1] = u8(v >> 8); }
void Put32(u8* p, u32 v) { for (int i = 0; i < 4; ++i) p[i] = u8(v >> (8 * i)); }
void Put64(u8* p, u64 v) { Put32(p, u32(v)); Put32(p + 4, u32(v >> 32)); }

// Upper case as the format compares names: the simple mappings of the
// Latin, Greek and Cyrillic letters; other units compare as they are.
wchar Upper(wchar c) {
    if (c >= u'a' && c <= u'z')
        return wchar(c - 32);
    // 0xF7 is the division sign, which sits among the letters but has no upper case.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return wchar(c - 32);
    // The upper case of this letter lies outside Latin-1, so no fixed distance reaches it.
    if (c == 0xFF)
        return 0x178;
    // The excluded units have no partner next to them and fall through unchanged.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Latin Extended-A pairs: even upper, odd lower (shifted by one in two runs).
        bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // In the ordinary runs 0x101 becomes 0x100; in the shifted ones 0x13A becomes 0x139.
        if (oddUpper ? (c % 2 == 0) : (c % 2 == 1))
            return wchar(c - 1);
        return c;
    }
    // 0x3C2, the final sigma, is left as it is, since 32 below it there is no letter.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2)
        return wchar(c - 32);
    if (c >= 0x430 && c <= 0x44F)
        return wchar(c - 32);
    if (c >= 0x450 && c <= 0x45F)
        return wchar(c - 80);
    return c;
}

// The name must not be null. One of exactly COMPOUND_NAME_MAX_CHARS units passes, since the test
// fails at the first unit beyond that; an empty name does not.
bool ValidName(const wchar* name) {
    u32 length = 0;
    for (; name[length]; ++length) {
        wchar c = name[length];
        if (length >= COMPOUND_NAME_MAX_CHARS || c == u'/' || c == u'\\' || c == u':' || c == u'!')
            return false;
    }
    return length > 0;
}

}  // namespace

// Length decides first, as the format orders its directory tree, so "z" sorts before "aa". Find,
// the sort in Commit and the written tree all rest on this one order; names that differ just in
// case compare equal.
int CompoundNameCompare(const wchar* a, const wchar* b) {
    u32 la = StrLen(a), lb = StrLen(b);
    if (la != lb)
        return la < lb ? -1 : 1;
    for (u32 i = 0; i < la; ++i) {
        wchar ua = Upper(a[i]), ub = Upper(b[i]);
        if (ua != ub)
            return ua < ub ? -1 : 1;
    }
    return 0;
}

namespace {

// For an opened file start and size come from the directory and data stays empty. For a created
// file data holds the content and Commit assigns start. Whether start counts sectors or mini
// sectors follows from size and MINI_STREAM_CUTOFF.
struct StreamEntry {
    std::u16string name;
    u64 size = 0;
    u32 start = ENDOFCHAIN;  // first sector (or mini sector)
    std::vector<u8> data;    // created files: the content
};

// [SECTION] Reader

// Where an opened file's bytes come from: a descriptor or memory.
class CSource {
public:
    virtual ~CSource() = default;
    // Fills all of dest or returns false; there is no partial result for the caller to handle.
    virtual bool Read(u64 offset, void* dest, u64 bytes) = 0;
    virtual u64 Size() const = 0;
};

class CFdSource final : public CSource {
public:
    // Takes over the descriptor. Closing it also gives up the lock that CompoundFileOpen took on
    // it, so the lock lasts as long as this object.
    CFdSource(int fd, u64 size) : m_fd(fd), m_size(size) {}
    ~CFdSource() override { close(m_fd); }
    bool Read(u64 offset, void* dest, u64 bytes) override {
        u8* out = static_cast<u8*>(dest);
        while (bytes) {
            ssize_t n = pread(m_fd, out, bytes, off_t(offset));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the file ends before the requested range does, which counts as a failure.
            // A short read just moves on to the rest.
            if (n <= 0)
                return false;
            out += n;
            offset += u64(n);
            bytes -= u64(n);
        }
        return true;
    }
    u64 Size() const override { return m_size; }

private:
    int m_fd;
    u64 m_size;
};

class CMemorySource final : public CSource {
public:
    // Keeps the pointer without copying, so the caller's memory must outlive the file object.
    CMemorySource(const void* data, u64 bytes) : m_data(static_cast<const u8*>(data)), m_size(bytes) {}
    bool Read(u64 offset, void* dest, u64 bytes) override {
        // Written as a subtraction because offset + bytes could wrap around and pass.
        if (offset > m_size || bytes > m_size - offset)
            return false;
        std::memcpy(dest, m_data + offset, bytes);
        return true;
    }
    u64 Size() const override { return m_size; }

private:
    const u8* m_data;
    u64 m_size;
};

// Serves two modes, told apart by m_readOnly. An opened file reads through m_source, and stream
// contents are fetched when ReadStream asks. A created file holds all contents in m_streams and
// touches m_fd in Commit, which rewrites the whole file.
class CCompoundFile final : public ICompoundFile {
public:
    // Opened files.
    CCompoundFile(CSource* source) : m_source(source), m_readOnly(true) {}
    // Created files.
    CCompoundFile(int fd) : m_fd(fd), m_readOnly(false) {}

    // Must succeed on an opened file before its streams are used; it fills the tables that
    // ReadChain follows.
    bool Load(u32* error);

    bool WriteStream(const wchar* name, const void* data, u64 bytes) override {
        if (m_readOnly || !ValidName(name))
            return false;
        // A name that differs just in case finds the existing stream, whose content is replaced
        // while its first spelling stays. Names in m_streams therefore stay distinct, which the
        // directory tree depends on.
        StreamEntry* entry = Find(name);
        if (!entry) {
            m_streams.emplace_back();
            entry = &m_streams.back();
            entry->name = name;
        }
        const u8* p = static_cast<const u8*>(data);
        entry->data.assign(p, p + bytes);
        entry->size = bytes;
        m_dirty = true;
        return true;
    }

    bool StreamSize(const wchar* name, u64* bytes) override {
        StreamEntry* entry = Find(name);
        if (!entry)
            return false;
        *bytes = entry->size;
        return true;
    }

    bool ReadStream(const wchar* name, void* dest, u64 bytes) override {
        StreamEntry* entry = Find(name);
        // The size must match exactly; callers get it from StreamSize first.
        if (!entry || bytes != entry->size)
            return false;
        if (!m_readOnly) {
            if (bytes)
                std::memcpy(dest, entry->data.data(), bytes);
            return true;
        }
        return ReadChain(*entry, static_cast<u8*>(dest));
    }

    u32 StreamCount() const override { return u32(m_streams.size()); }
    // Opened files list streams in directory order, created ones in the order they were added. The
    // pointer refers to the entry's own string, so adding a stream, which may move the entries, or
    // releasing the file ends its validity.
    const wchar* StreamName(u32 index) const override {
        return index < m_streams.size() ? m_streams[index].name.c_str() : nullptr;
    }

    bool Commit() override;

    void Release() override {
        // The result of this commit is lost to the caller; whoever needs to know whether the data
        // was written calls Commit first.
        if (!m_readOnly && m_dirty)
            Commit();
        delete this;
    }

    // Drops whatever was written since the last Commit and leaves the file as that commit made it.
    void Discard() override { delete this; }

private:
    // Private, so that owners go through Release or Discard. An opened file keeps m_fd at -1
    // because its descriptor belongs to m_source, which closes it.
    ~CCompoundFile() override {
        delete m_source;
        if (m_fd >= 0)
            close(m_fd);
    }

    StreamEntry* Find(const wchar* name) {
        for (StreamEntry& e : m_streams)
            if (!CompoundNameCompare(e.name.c_str(), name))
                return &e;
        return nullptr;
    }

    // The sectors of a chain in order; false for an id out of range, a cycle
    // or a chain longer than `limit` sectors.
    bool Chain(const std::vector<u32>& table, u32 start, u64 limit, std::vector<u32>* out) const {
        out->clear();
        std::vector<bool> seen(table.size(), false);
        // A start of ENDOFCHAIN succeeds with an empty list, so callers that need sectors check
        // the count themselves.
        for (u32 id = start; id != ENDOFCHAIN;) {
            if (id >= table.size() || seen[id] || out->size() >= limit)
                return false;
            seen[id] = true;
            out->push_back(id);
            id = table[id];
        }
        return true;
    }

    bool ReadSector(u32 id, u8* dest) {
        // The header takes up the first sector's space, so sector 0 begins one sector into the
        // file, at 512 or 4096.
        return m_source->Read(u64(id + 1) * m_sectorBytes, dest, m_sectorBytes);
    }

    bool ReadChain(const StreamEntry& entry, u8* dest) {
        u64 left = entry.size;
        if (!left)
            return true;
        std::vector<u32> chain;
        if (entry.size < MINI_STREAM_CUTOFF) {
            // Rounds up: 100 bytes need (100 + 63) / 64 = 2 mini sectors, copied as 64 and then 36
            // bytes.
            u64 sectors = (entry.size + MINI_SECTOR_BYTES - 1) / MINI_SECTOR_BYTES;
            // Chain refuses a longer list than the size calls for, and the count check a shorter
            // one, so the copy below ends exactly at entry.size.
            if (!Chain(m_miniFat, entry.start, sectors, &chain) || chain.size() < sectors)
                return false;
            for (u32 id : chain) {
                u64 offset = u64(id) * MINI_SECTOR_BYTES;
                u64 n = left < MINI_SECTOR_BYTES ? left : MINI_SECTOR_BYTES;
                // Mini sector numbers are bounded by the mini FAT, not by the mini stream, so the
                // range is checked here before the copy.
                if (offset + n > m_miniStream.size())
                    return false;
                std::memcpy(dest, m_miniStream.data() + offset, n);
                dest += n;
                left -= n;
            }
            return true;
        }
        u64 sectors = (entry.size + m_sectorBytes - 1) / m_sectorBytes;
        if (!Chain(m_fat, entry.start, sectors, &chain) || chain.size() < sectors)
            return false;
        // Runs of consecutive sectors are read in one call.
        for (size_t i = 0; i < chain.size();) {
            size_t j = i + 1;
            while (j < chain.size() && chain[j] == chain[j - 1] + 1)
                ++j;
            u64 n = u64(j - i) * m_sectorBytes;
            // The last sector is usually part filled. A stream of 5000 bytes takes ten 512-byte
            // sectors, 5120 bytes, and reading them whole would run 120 bytes past dest.
            if (n > left)
                n = left;
            if (!m_source->Read(u64(chain[i] + 1) * m_sectorBytes, dest, n))
                return false;
            dest += n;
            left -= n;
            i = j;
        }
        return true;
    }

    bool LoadTree(const std::vector<u8>& dir, u32 top);

    CSource* m_source = nullptr;
    int m_fd = -1;
    bool m_readOnly;
    // Starts out true so that a new file counts as unsaved until its first successful Commit;
    // opened files ignore it.
    bool m_dirty = true;
    u32 m_sectorBytes = SECTOR_BYTES;
    std::vector<u32> m_fat;
    std::vector<u32> m_miniFat;
    std::vector<u8> m_miniStream;
    std::vector<StreamEntry> m_streams;
};

// The streams of the root's tree, in name order. The walk keeps its own
// stack (a writer may leave the tree as deep as it is long) and visits an
// entry at most once, so a damaged tree cannot loop.
bool CCompoundFile::LoadTree(const std::vector<u8>& dir, u32 top) {
    u32 count = u32(dir.size() / DIR_ENTRY_BYTES);
    std::vector<bool> seen(count, false);
    // A link back to the root then fails as a repeat. The directory has at least one sector here,
    // so entry 0 exists.
    seen[0] = true;  // the root
    std::vector<u32> stack;
    u32 id = top;
    while (id != NOSTREAM || !stack.empty()) {
        // Goes down the left links, stacking each entry; the entry popped next is the smallest one
        // not yet handled, and its right link starts the next descent.
        while (id != NOSTREAM) {
            if (id >= count || seen[id])
                return false;
            seen[id] = true;
            stack.push_back(id);
            id = Get32(dir.data() + u64(id) * DIR_ENTRY_BYTES + 0x44);
        }
        id = stack.back();
        stack.pop_back();
        const u8* e = dir.data() + u64(id) * DIR_ENTRY_BYTES;
        u32 nameBytes = Get16(e + 0x40);
        u8 type = e[0x42];
        // The name length counts bytes including the two of the terminator, and the field holds
        // 64. Storages are accepted as nodes, but their own children are not followed, so just the
        // streams directly under the root are listed.
        if (nameBytes < 2 || nameBytes > 64 || nameBytes % 2 || (type != TYPE_STREAM && type != TYPE_STORAGE))
            return false;
        if (type == TYPE_STREAM) {
            StreamEntry entry;
            for (u32 i = 0; i + 2 < nameBytes; i += 2)
                entry.name.push_back(wchar(Get16(e + i)));
            entry.start = Get32(e + 0x74);
            // Version 3 files keep only the low 32 bits of the size.
            entry.size = m_sectorBytes == SECTOR_BYTES ? Get32(e + 0x78) : Get64(e + 0x78);
            // A size the file cannot hold is refused before anyone sizes a
            // buffer by it.
            if (entry.size > m_source->Size())
                return false;
            // Names are handed out as zero-terminated strings, so an embedded zero would cut one
            // short and could make two streams look alike.
            if (entry.name.empty() || entry.name.find(u'\0') != std::u16string::npos)
                return false;
            m_streams.push_back(std::move(entry));
        }
        id = Get32(e + 0x48);
    }
    return true;
}

bool CCompoundFile::Load(u32* error) {
    *error = COMPOUND_ERROR_FORMAT;
    u8 header[HEADER_BYTES];
    // Sizes and links from here on come from the file, so each is checked before it is used as an
    // index or a length. Every early return leaves the format error set above, read failures
    // included.
    if (m_source->Size() < HEADER_BYTES || !m_source->Read(0, header, HEADER_BYTES))
        return false;
    if (std::memcmp(header, SIGNATURE, sizeof SIGNATURE) != 0 || Get16(header + 0x1C) != 0xFFFE)
        return false;
    u32 major = Get16(header + 0x1A);
    u32 sectorShift = Get16(header + 0x1E);
    // The version fixes the sector size: shift 9 gives 512 bytes for version 3, shift 12 gives
    // 4096 for version 4.
    if (!((major == 3 && sectorShift == 9) || (major == 4 && sectorShift == 12)))
        return false;
    if (Get16(header + 0x20) != 6 || Get32(header + 0x38) != MINI_STREAM_CUTOFF)
        return false;
    m_sectorBytes = 1u << sectorShift;
    // A file of 1536 bytes with 512-byte sectors gives 3, less one for the header, so ids 0 and 1
    // are valid.
    u64 sectorCount = m_source->Size() / m_sectorBytes;  // including the header's
    if (sectorCount < 1)
        return false;
    sectorCount -= 1;
    u32 entriesPerSector = m_sectorBytes / 4;

    // The FAT sectors: from the header, then the DIFAT chain.
    u32 fatSectors = Get32(header + 0x2C);
    // The count comes from the file and sizes the reservation below, so it may not exceed the
    // sectors that exist.
    if (fatSectors > sectorCount)
        return false;
    std::vector<u32> fatIds;
    for (u32 i = 0; i < HEADER_DIFAT_COUNT && fatIds.size() < fatSectors; ++i)
        fatIds.push_back(Get32(header + 0x4C + 4 * i));
    u32 difat = Get32(header + 0x44);
    u32 difatCount = Get32(header + 0x48);
    std::vector<u8> sector(m_sectorBytes);
    for (u32 n = 0; fatIds.size() < fatSectors; ++n) {
        // difatCount bounds the walk, so a chain that loops cannot run on for longer than the
        // header claims.
        if (n >= difatCount || difat >= sectorCount || !ReadSector(difat, sector.data()))
            return false;
        for (u32 i = 0; i + 1 < entriesPerSector && fatIds.size() < fatSectors; ++i)
            fatIds.push_back(Get32(sector.data() + 4 * i));
        // The last slot of a DIFAT sector links to the next one, which leaves 127 FAT sector
        // numbers in a 512-byte sector.
        difat = Get32(sector.data() + 4 * (entriesPerSector - 1));
    }
    m_fat.reserve(u64(fatSectors) * entriesPerSector);
    for (u32 id : fatIds) {
        if (id >= sectorCount || !ReadSector(id, sector.data()))
            return false;
        for (u32 i = 0; i < entriesPerSector; ++i)
            m_fat.push_back(Get32(sector.data() + 4 * i));
    }
    // Sectors beyond the end of the file do not exist, whatever the table says.
    if (m_fat.size() > sectorCount)
        m_fat.resize(sectorCount);

    // The directory.
    std::vector<u32> chain;
    // Chain accepts ids below the size of m_fat, now at most sectorCount, so each sector it
    // returns lies inside the file.
    if (!Chain(m_fat, Get32(header + 0x30), sectorCount, &chain) || chain.empty())
        return false;
    std::vector<u8> dir(chain.size() * u64(m_sectorBytes));
    for (size_t i = 0; i < chain.size(); ++i)
        if (!ReadSector(chain[i], dir.data() + i * m_sectorBytes))
            return false;
    const u8* root = dir.data();
    if (root[0x42] != TYPE_ROOT)
        return false;

    // The mini FAT and the mini stream (held by the root entry).
    if (!Chain(m_fat, Get32(header + 0x3C), sectorCount, &chain))
        return false;
    // Files without small streams have ENDOFCHAIN here, which leaves m_miniFat empty.
    for (u32 id : chain) {
        if (!ReadSector(id, sector.data()))
            return false;
        for (u32 i = 0; i < entriesPerSector; ++i)
            m_miniFat.push_back(Get32(sector.data() + 4 * i));
    }
    // The root entry's start and size fields describe the mini stream; version 3 again counts just
    // the low 32 bits.
    u64 miniBytes = m_sectorBytes == SECTOR_BYTES ? Get32(root + 0x78) : Get64(root + 0x78);
    if (miniBytes > m_source->Size())
        return false;
    if (miniBytes) {
        u64 sectors = (miniBytes + m_sectorBytes - 1) / m_sectorBytes;
        if (!Chain(m_fat, Get32(root + 0x74), sectors, &chain) || chain.size() < sectors)
            return false;
        m_miniStream.resize(chain.size() * u64(m_sectorBytes));
        for (size_t i = 0; i < chain.size(); ++i)
            if (!ReadSector(chain[i], m_miniStream.data() + i * m_sectorBytes))
                return false;
        // Cut back from whole sectors to the stated size, so that the range check in ReadChain
        // works against the real end.
        m_miniStream.resize(miniBytes);
    }

    if (!LoadTree(dir, Get32(root + 0x4C)))
        return false;
    *error = COMPOUND_OK;
    return true;
}

// [SECTION] Writer

// A red-black tree over the sorted names: the midpoint of each range is the
// parent, so every null link lies at one of two depths; the nodes of the
// deeper level are red, all others black.
u32 BuildTree(const std::vector<u32>& order, size_t lo, size_t hi, u32 depth, u32 redDepth,
              std::vector<u32>& left, std::vector<u32>& right, std::vector<u8>& color) {
    // The range is half open, so lo == hi is an empty subtree and becomes a null link.
    if (lo >= hi)
        return NOSTREAM;
    size_t mid = (lo + hi) / 2;
    u32 node = order[mid];
    color[node] = depth == redDepth ? COLOR_RED : COLOR_BLACK;
    left[node] = BuildTree(order, lo, mid, depth + 1, redDepth, left, right, color);
    right[node] = BuildTree(order, mid + 1, hi, depth + 1, redDepth, left, right, color);
    return node;
}

// Builds the complete file image in memory, then writes it. Positions are settled first, because
// the header, the FAT and the directory all refer to them. They are computed anew on each call, so
// a created file can be changed and committed repeatedly.
bool CCompoundFile::Commit() {
    if (m_readOnly)
        return false;
    // Streams below the cutoff go to the mini stream, the others to sectors.
    std::vector<u8> mini;
    std::vector<u32> miniFat;
    for (StreamEntry& s : m_streams) {
        if (s.size >= MINI_STREAM_CUTOFF || s.size == 0) {
            if (s.size == 0)
                s.start = ENDOFCHAIN;
            continue;
        }
        // A stream of 100 bytes first and one of 10 next take mini sectors 0 and 1, then 2. The
        // mini FAT becomes 1, ENDOFCHAIN, ENDOFCHAIN and the mini stream grows to 192 bytes.
        u32 first = u32(miniFat.size());
        u32 count = u32((s.size + MINI_SECTOR_BYTES - 1) / MINI_SECTOR_BYTES);
        for (u32 i = 0; i < count; ++i)
            miniFat.push_back(i + 1 < count ? first + i + 1 : ENDOFCHAIN);
        s.start = first;
        mini.insert(mini.end(), s.data.begin(), s.data.end());
        // Pads to a whole mini sector, so that the next stream's data begins where its first
        // number says.
        mini.resize(u64(miniFat.size()) * MINI_SECTOR_BYTES, 0);
    }

    // Sector layout: big streams, mini stream, mini FAT, directory, then FAT
    // (and DIFAT) sectors at the end once their count is known.
    auto sectorsFor = [](u64 bytes) { return u32((bytes + SECTOR_BYTES - 1) / SECTOR_BYTES); };
    std::vector<u32> fat;
    // Appends a chain of consecutive sectors; the length of fat is the next free sector number.
    // With 10 entries present, a count of 3 adds 11, 12 and ENDOFCHAIN and returns 10. A count of
    // 0 takes no sector and returns ENDOFCHAIN.
    auto chain = [&](u32 count) {
        u32 first = count ? u32(fat.size()) : ENDOFCHAIN;
        for (u32 i = 0; i < count; ++i)
            fat.push_back(i + 1 < count ? u32(fat.size()) + 1 : ENDOFCHAIN);
        return first;
    };
    for (StreamEntry& s : m_streams)
        if (s.size >= MINI_STREAM_CUTOFF)
            s.start = chain(sectorsFor(s.size));
    u32 miniStreamStart = chain(sectorsFor(mini.size()));
    u32 miniFatSectors = sectorsFor(u64(miniFat.size()) * 4);
    u32 miniFatStart = chain(miniFatSectors);
    // One more than the streams, for the root entry; even a file without streams has a directory
    // sector.
    u32 dirEntries = u32(m_streams.size()) + 1;
    u32 dirSectors = sectorsFor(u64(dirEntries) * DIR_ENTRY_BYTES);
    u32 dirStart = chain(dirSectors);
    // FAT sectors hold 128 entries each, themselves included; beyond 109 FAT
    // sectors the DIFAT sectors list the rest (127 each).
    u32 fatSectors = 0, difatSectors = 0;
    // The FAT must also describe its own sectors, so the counts are repeated until they hold. With
    // 128 other sectors the first pass asks for 1 FAT sector, which makes 129 in total and needs
    // 2; with 130 it is still 2 and the loop ends.
    for (;;) {
        u32 total = u32(fat.size()) + fatSectors + difatSectors;
        u32 needFat = (total + 127) / 128;
        // The header lists 109, so a 110th FAT sector is the first to need a DIFAT sector: (110 -
        // 109 + 126) / 127 = 1.
        u32 needDifat = needFat > HEADER_DIFAT_COUNT ? (needFat - HEADER_DIFAT_COUNT + 126) / 127 : 0;
        if (needFat == fatSectors && needDifat == difatSectors)
            break;
        fatSectors = needFat;
        difatSectors = needDifat;
    }
    u32 fatStart = u32(fat.size());
    for (u32 i = 0; i < fatSectors; ++i)
        fat.push_back(FATSECT);
    u32 difatStart = u32(fat.size());
    for (u32 i = 0; i < difatSectors; ++i)
        fat.push_back(DIFSECT);
    // Taken before the padding below, whose FREESECT entries fill up the last FAT sector but stand
    // for no sector in the file.
    u32 totalSectors = u32(fat.size());
    fat.resize(u64(fatSectors) * 128, FREESECT);

    // Zero filled, which supplies the padding after stream data, the name terminators and the
    // fields that are not set below.
    std::vector<u8> file(u64(totalSectors + 1) * SECTOR_BYTES, 0);
    auto at = [&](u32 sectorId) { return file.data() + u64(sectorId + 1) * SECTOR_BYTES; };

    // Header.
    u8* h = file.data();
    std::memcpy(h, SIGNATURE, sizeof SIGNATURE);
    // Load checks the version, byte order and shifts written here; 9 and 6 are the powers of two
    // of SECTOR_BYTES and MINI_SECTOR_BYTES and must change with them.
    Put16(h + 0x18, 0x3E);
    Put16(h + 0x1A, 3);
    Put16(h + 0x1C, 0xFFFE);
    Put16(h + 0x1E, 9);
    Put16(h + 0x20, 6);
    Put32(h + 0x2C, fatSectors);
    Put32(h + 0x30, dirStart);
    Put32(h + 0x38, MINI_STREAM_CUTOFF);
    Put32(h + 0x3C, miniFatSectors ? miniFatStart : ENDOFCHAIN);
    Put32(h + 0x40, miniFatSectors);
    Put32(h + 0x44, difatSectors ? difatStart : ENDOFCHAIN);
    Put32(h + 0x48, difatSectors);
    for (u32 i = 0; i < HEADER_DIFAT_COUNT; ++i)
        Put32(h + 0x4C + 4 * i, i < fatSectors ? fatStart + i : FREESECT);
    for (u32 d = 0; d < difatSectors; ++d) {
        u8* p = at(difatStart + d);
        for (u32 i = 0; i < 127; ++i) {
            // Continues where the header's list stops: the first DIFAT sector begins with index
            // 109, the second with 109 + 127 = 236.
            u32 index = HEADER_DIFAT_COUNT + d * 127 + i;
            Put32(p + 4 * i, index < fatSectors ? fatStart + index : FREESECT);
        }
        Put32(p + 4 * 127, d + 1 < difatSectors ? difatStart + d + 1 : ENDOFCHAIN);
    }
    for (u32 i = 0; i < fat.size(); ++i)
        Put32(at(fatStart) + 4 * u64(i), fat[i]);  // FAT sectors are consecutive

    // Data.
    for (const StreamEntry& s : m_streams)
        if (s.size >= MINI_STREAM_CUTOFF)
            std::memcpy(at(s.start), s.data.data(), s.size);
    if (!mini.empty())
        std::memcpy(at(miniStreamStart), mini.data(), mini.size());
    // Bytes of 0xFF read back as FREESECT, which marks the entries after the last mini sector as
    // unused.
    std::vector<u8> miniFatBytes(u64(miniFatSectors) * SECTOR_BYTES, 0xFF);
    for (u32 i = 0; i < miniFat.size(); ++i)
        Put32(miniFatBytes.data() + 4 * u64(i), miniFat[i]);
    if (miniFatSectors)
        std::memcpy(at(miniFatStart), miniFatBytes.data(), miniFatBytes.size());

    // Directory: the root, then the streams as a red-black tree by name.
    std::vector<u32> order(m_streams.size());
    for (u32 i = 0; i < order.size(); ++i)
        order[i] = i;
    // The links must follow the order that readers search by, so the comparison is the same one
    // Find uses. Equal names do not occur, as WriteStream reuses the entry.
    std::sort(order.begin(), order.end(), [&](u32 a, u32 b) {
        return CompoundNameCompare(m_streams[a].name.c_str(), m_streams[b].name.c_str()) < 0;
    });
    // Indexed by stream, not by sorted position. A stream's directory entry is its index plus one,
    // because the root is entry 0, hence the + 1 on each link below.
    std::vector<u32> left(m_streams.size(), NOSTREAM), right(m_streams.size(), NOSTREAM);
    std::vector<u8> color(m_streams.size(), COLOR_BLACK);
    // The deepest level of a midpoint tree over n nodes is red when that
    // level is not full; a full tree stays all black.
    size_t n = m_streams.size();
    u32 maxDepth = 0;
    // A tree whose deepest level is d holds at most (2 << d) - 1 nodes: 1, 3, 7 and so on. Five
    // streams give maxDepth 2, and as 5 is not 7, the nodes at depth 2 are red.
    while ((size_t(2) << maxDepth) - 1 < n)
        ++maxDepth;
    bool full = n == (size_t(2) << maxDepth) - 1;
    // A full tree passes a depth that no node reaches, so nothing turns red. Without streams the
    // result is NOSTREAM.
    u32 top = BuildTree(order, 0, n, 0, full ? 0xFFFFFFFFu : maxDepth, left, right, color);
    u8* dir = at(dirStart);
    auto entry = [&](u32 index, const std::u16string& name, u8 type, u8 col, u32 l, u32 r, u32 child,
                     u32 start, u64 size) {
        u8* e = dir + u64(index) * DIR_ENTRY_BYTES;
        for (size_t i = 0; i < name.size(); ++i)
            Put16(e + 2 * i, name[i]);
        // Counts the terminator, as LoadTree expects: a name of four units gives (4 + 1) * 2 = 10.
        Put16(e + 0x40, u32(name.size() + 1) * 2);
        e[0x42] = type;
        e[0x43] = col;
        Put32(e + 0x44, l);
        Put32(e + 0x48, r);
        Put32(e + 0x4C, child);
        Put32(e + 0x74, start);
        Put64(e + 0x78, size);
    };
    // The root's child is the top of the stream tree, and its start and size locate the mini
    // stream.
    entry(0, u"Root Entry", TYPE_ROOT, COLOR_BLACK, NOSTREAM, NOSTREAM, top == NOSTREAM ? NOSTREAM : top + 1,
          mini.empty() ? ENDOFCHAIN : miniStreamStart, mini.size());
    for (u32 i = 0; i < m_streams.size(); ++i) {
        const StreamEntry& s = m_streams[i];
        entry(i + 1, s.name, TYPE_STREAM, color[i], left[i] == NOSTREAM ? NOSTREAM : left[i] + 1,
              right[i] == NOSTREAM ? NOSTREAM : right[i] + 1, NOSTREAM, s.size ? s.start : ENDOFCHAIN, s.size);
    }
    // A 512-byte sector holds four entries. Those left over keep type 0, but their links must be
    // NOSTREAM, since a zero would point to the root.
    for (u32 i = dirEntries; i < dirSectors * (SECTOR_BYTES / DIR_ENTRY_BYTES); ++i) {
        u8* e = dir + u64(i) * DIR_ENTRY_BYTES;
        Put32(e + 0x44, NOSTREAM);
        Put32(e + 0x48, NOSTREAM);
        Put32(e + 0x4C, NOSTREAM);
    }

    // The whole file in one go, replacing what was there.
    if (ftruncate(m_fd, 0) != 0)
        return false;
    const u8* p = file.data();
    u64 left64 = file.size(), offset = 0;
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (left64) {
        ssize_t w = pwrite(m_fd, p + offset, left64, off_t(offset));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            LogPrintf(LOG_ERROR, "CompoundFile: write failed (%d)", errno);
            return false;
        }
        offset += u64(w);
        left64 -= u64(w);
    }
    // Cleared once all bytes are written, so that Release does not write the same content again.
    m_dirty = false;
    return fsync(m_fd) == 0;
}

// Sets error on failure and leaves it alone on success; the callers store the final result.
int OpenSystemPath(const wchar* path, int flags, u32* error) {
    char sysPath[Platform::FILE_SYS_PATH_BYTES];
    if (!path || !Platform::FileSysPath(path, sysPath, sizeof sysPath)) {
        *error = COMPOUND_ERROR_OPEN;
        return -1;
    }
    // O_CLOEXEC keeps the descriptor, and the lock that goes with it, out of programs this process
    // starts.
    int fd = open(sysPath, flags | O_CLOEXEC, 0644);
    if (fd < 0)
        *error = COMPOUND_ERROR_OPEN;
    return fd;
}

}  // namespace

// [SECTION] Interface

ICompoundFile* CompoundFileCreate(const wchar* path, u32* error) {
    // Gives the code below a place to store its result when the caller passes null.
    u32 ignored;
    if (!error)
        error = &ignored;
    // Opened without truncation, because the lock is not held yet: a file that another holder has
    // locked keeps its content. Commit empties it once the lock is ours.
    int fd = OpenSystemPath(path, O_RDWR | O_CREAT, error);
    if (fd < 0)
        return nullptr;
    // Share exclusive: nobody else reads or writes it while it is created.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        *error = COMPOUND_ERROR_LOCKED;
        return nullptr;
    }
    CCompoundFile* file = new (std::nothrow) CCompoundFile(fd);
    // Writes a file without streams at once, so the path holds a valid compound file from the
    // start: header, directory and FAT, 1536 bytes.
    if (!file || !file->Commit()) {
        if (file)
            file->Release();
        else
            close(fd);
        *error = COMPOUND_ERROR_IO;
        return nullptr;
    }
    *error = COMPOUND_OK;
    return file;
}

ICompoundFile* CompoundFileOpen(const wchar* path, u32* error) {
    u32 ignored;
    if (!error)
        error = &ignored;
    int fd = OpenSystemPath(path, O_RDONLY, error);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Reading needs fixed offsets and a real size to check against, so pipes, devices and
    // directories are refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = COMPOUND_ERROR_FORMAT;
        return nullptr;
    }
    // Deny write: a creator holds an exclusive lock.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        close(fd);
        *error = COMPOUND_ERROR_LOCKED;
        return nullptr;
    }
    // The source takes over the descriptor and the file takes over the source, so releasing the
    // file after a failed load closes everything.
    CCompoundFile* file = new CCompoundFile(new CFdSource(fd, u64(st.st_size)));
    if (!file->Load(error)) {
        file->Release();
        return nullptr;
    }
    return file;
}

ICompoundFile* CompoundFileOpenMemory(const void* data, u64 bytes, u32* error) {
    u32 ignored;
    if (!error)
        error = &ignored;
    // The data is not copied; it must stay in place and unchanged until the returned file is
    // released.
    CCompoundFile* file = new CCompoundFile(new CMemorySource(data, bytes));
    if (!file->Load(error)) {
        file->Release();
        return nullptr;
    }
    return file;
}
