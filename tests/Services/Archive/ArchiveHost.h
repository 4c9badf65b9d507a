// An in-memory host for archive store tests: the "disk" is a byte vector,
// writes, flushes and signals queue up and run one step at a time, and a
// model of files, streams and aliases says what a store must hold.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "Services/Archive/ArchiveStore.h"
#include "Services/Crc/Crc.h"
#include "Support/TestSupport.h"

namespace ArchiveTest {

// Each id maps to a group number and the group owns the stream data, so aliases are ids with the
// same number. The numbers are only labels and comparison must not depend on them: Write counts up
// from nextGroup, while MemHost::Read uses the smallest alias.
struct Model {
    std::map<u32, int> ids;                                   // file id -> data group
    std::map<int, std::map<u8, std::vector<byte>>> groups;    // group -> streams
    int nextGroup = 1;

    // Writing through one alias changes the shared group, so every id in it sees the new bytes.
    void Write(u32 id, u8 stream, std::vector<byte> data) {
        if (!ids.count(id))
            ids[id] = nextGroup++;
        groups[ids[id]][stream] = std::move(data);
    }
    // The id must exist, since ids[id] would otherwise insert it with group 0. The data goes only
    // when no remaining id refers to the group.
    void DropId(u32 id) {
        int g = ids[id];
        ids.erase(id);
        for (auto& [other, group] : ids)
            if (group == g)
                return;
        groups.erase(g);
    }
    bool Link(u32 id, u32 source) {
        if (!ids.count(source))
            return false;
        // Without this early return DropId would erase the source itself, and its data too if it
        // had no other alias.
        if (id == source)
            return true;
        if (ids.count(id))
            DropId(id);
        ids[id] = ids[source];
        return true;
    }
    bool Delete(u32 id) {
        if (!ids.count(id))
            return false;
        DropId(id);
        return true;
    }
    bool operator==(const Model& o) const {
        if (ids.size() != o.ids.size())
            return false;
        // Checking that both groups exist here lets the at() calls below run without throwing.
        for (auto& [id, g] : ids)
            if (!o.ids.count(id) || !groups.count(g) || !o.groups.count(o.ids.at(id)))
                return false;
        for (auto& [id, g] : ids) {
            auto it = o.ids.find(id);
            if (it == o.ids.end() || groups.at(g) != o.groups.at(it->second))
                return false;
            // Aliases agree: the same ids share a group on both sides.
            for (auto& [id2, g2] : ids)
                if ((g2 == g) != (o.ids.at(id2) == it->second))
                    return false;
        }
        return true;
    }
};

class MemHost {
public:
    enum Kind { WRITE, FLUSH, SIGNAL };
    struct Op {
        Kind kind;
        u64 offset;
        std::vector<byte> data;
    };

    std::vector<byte> disk;
    std::deque<Op> queue;
    CArchiveStore* store = nullptr;
    u32 failReads = 0;  // read-now calls fail while nonzero
    std::function<void(const Op&)> onQueue;    // a write, flush or signal was asked for
    std::function<void(const Op&)> onApply;    // ... and has just been done
    std::vector<std::pair<u32, u32>> progress;

    ~MemHost() { Close(); }

    ArchiveStoreCallbacks Callbacks(bool writable) {
        ArchiveStoreCallbacks cb{};
        cb.readNow = [](void* c, u64 offset, void* buffer, u32 bytes) {
            auto* h = static_cast<MemHost*>(c);
            // Rejecting an offset past the end keeps the unsigned subtraction below from wrapping.
            if (h->failReads || offset > h->disk.size())
                return false;
            // A short read copies what exists and then fails: 20 bytes at offset 90 of a 100-byte
            // disk copies 10 and returns false.
            u64 n = std::min<u64>(bytes, h->disk.size() - offset);
            std::copy(h->disk.begin() + offset, h->disk.begin() + offset + n, static_cast<byte*>(buffer));
            return n == bytes;
        };
        cb.readForCaller = [](void* c, u64 offset, void* buffer, u32 bytes) -> u64 {
            auto* h = static_cast<MemHost*>(c);
            if (offset + bytes <= h->disk.size())
                std::copy(h->disk.begin() + offset, h->disk.begin() + offset + bytes, static_cast<byte*>(buffer));
            return bytes;
        };
        cb.progress = [](void* c, u32 n, u32 d) { static_cast<MemHost*>(c)->progress.push_back({n, d}); };
        if (writable) {
            // The bytes are copied because the write is applied later, in Step. Header and data
            // writes share one queue, so they reach the disk in the order requested.
            cb.write = cb.writeHeader = [](void* c, u64 offset, const void* data, u32 bytes) {
                auto* h = static_cast<MemHost*>(c);
                auto* p = static_cast<const byte*>(data);
                h->Queue({WRITE, offset, std::vector<byte>(p, p + bytes)});
            };
            cb.flushRequest = [](void* c) { static_cast<MemHost*>(c)->Queue({FLUSH, 0, {}}); };
            cb.signalRequest = [](void* c) { static_cast<MemHost*>(c)->Queue({SIGNAL, 0, {}}); };
        }
        return cb;
    }

    void Queue(Op op) {
        // The hook runs at request time, so a test can save its model as it stood when a table was
        // written.
        if (onQueue)
            onQueue(op);
        queue.push_back(std::move(op));
    }

    // Close any open store first, as the pointer is overwritten. Requests left in the queue
    // survive Close and would be applied under the new store.
    bool Open(u32 version, bool writable, bool repair = false) {
        ArchiveStoreCallbacks cb = Callbacks(writable);
        store = ArchiveStoreOpen(version, disk.size(), writable, &cb, this, repair);
        return store != nullptr;
    }
    void Close() {
        if (store)
            ArchiveStoreClose(store, nullptr);
        store = nullptr;
    }

    // Passing fewer bytes than the op holds makes a torn write. Writing 32 bytes at 512 on a
    // 100-byte disk grows it to 544, with zeros in the gap.
    static void Apply(std::vector<byte>* disk, const Op& op, size_t bytes) {
        if (disk->size() < op.offset + bytes)
            disk->resize(op.offset + bytes);
        std::copy(op.data.begin(), op.data.begin() + bytes, disk->begin() + op.offset);
    }

    // The queue must not be empty. The op is taken off first because the completion call may queue
    // more.
    void Step() {
        Op op = std::move(queue.front());
        queue.pop_front();
        if (op.kind == WRITE)
            Apply(&disk, op, op.data.size());
        // The hook sees the disk already changed, but runs before the store can react to a
        // finished flush or signal.
        if (onApply)
            onApply(op);
        if (op.kind != WRITE && store)
            ArchiveStoreOnIoDone(store, op.kind == FLUSH ? 0 : 1);
    }
    void Drain() {
        // Requests queued by completions run too, so a whole commit finishes here.
        while (!queue.empty())
            Step();
    }

    // The store's content as a model: ids 1..maxId, streams 0..maxStream.
    Model Read(u32 maxId, u8 maxStream) {
        Model m;
        for (u32 id = 1; id <= maxId; ++id) {
            // Zero means the alias range has not been looked up; scanned ids start at 1.
            u32 first = 0;
            // A u8 counter would never pass a maxStream of 255.
            for (u32 s = 0; s <= maxStream; ++s) {
                u32 index, size, extra;
                if (!ArchiveStoreGetStreamInfo(store, id, u8(s), &index, &size, &extra))
                    continue;
                std::vector<byte> data(size);
                u32 crc = 0;
                if (size)
                    ArchiveStoreReadStream(store, index, data.data(), &crc);
                EXPECT_EQ(CrcUpdate32(0, data.data(), size), crc) << "id " << id;
                if (!first) {
                    u32 lo, hi;
                    ArchiveStoreGetAliasRange(store, id, &lo, &hi);
                    // The smallest alias names the group.
                    first = lo;
                }
                // Ids 5, 10 and 20 sharing data all land in group 5.
                m.ids[id] = int(first);
                m.groups[int(first)][u8(s)] = data;
            }
        }
        return m;
    }
};

}  // namespace ArchiveTest
