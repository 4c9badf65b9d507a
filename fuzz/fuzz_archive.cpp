// Opens the input as an archive store (read-only and writable), checks it,
// reads every stream, changes it and reopens what the changes wrote.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "Services/Archive/ArchiveStore.h"

namespace {

// Stands in for the disk under an archive store, so that the fuzz input serves as the whole image.
// Reads are answered at once from the byte vector, while writes, flushes and signals wait in a
// queue until Drain carries them out in order. The entry point runs the input through two separate
// hosts, so the writable pass starts from the unchanged bytes. In that pass Drain has to run after
// the changes and before the reopening, which sees only what has reached the vector.
struct Host {
    std::vector<byte> disk;
    std::deque<std::pair<int, std::pair<u64, std::vector<byte>>>> queue;  // 0 write, 1 flush, 2 signal
    CArchiveStore* store = nullptr;

    ArchiveStoreCallbacks Callbacks(bool writable) {
        ArchiveStoreCallbacks cb{};
        cb.readNow = [](void* c, u64 offset, void* buffer, u32 bytes) {
            auto* h = static_cast<Host*>(c);
            // The offset is tested first so that the subtraction cannot wrap: with 100 bytes on
            // disk, 20 bytes at offset 90 are refused because only 10 remain.
            if (offset > h->disk.size() || bytes > h->disk.size() - offset)
                return false;
            std::memcpy(buffer, h->disk.data() + offset, bytes);
            return true;
        };
        cb.readForCaller = [](void* c, u64 offset, void* buffer, u32 bytes) -> u64 {
            auto* h = static_cast<Host*>(c);
            if (offset <= h->disk.size() && bytes <= h->disk.size() - offset)
                std::memcpy(buffer, h->disk.data() + offset, bytes);
            return bytes;
        };
        if (writable) {
            cb.write = cb.writeHeader = [](void* c, u64 offset, const void* data, u32 bytes) {
                auto* p = static_cast<const byte*>(data);
                // The bytes are copied because the write is carried out later, in Drain, when the
                // caller's buffer may be gone.
                static_cast<Host*>(c)->queue.push_back({0, {offset, std::vector<byte>(p, p + bytes)}});
            };
            cb.flushRequest = [](void* c) { static_cast<Host*>(c)->queue.push_back({1, {0, {}}}); };
            cb.signalRequest = [](void* c) { static_cast<Host*>(c)->queue.push_back({2, {0, {}}}); };
        }
        return cb;
    }
    void Drain() {
        while (!queue.empty()) {
            // Taken off the queue before it is handled, as a completion may make the store queue
            // further requests; the loop runs those too.
            auto op = std::move(queue.front());
            queue.pop_front();
            if (op.first == 0) {
                u64 end = op.second.first + op.second.second.size();
                if (end > (64u << 20))
                    continue;  // keep the image small; the store does not read it back here
                // Growing fills any gap with zeros: 50 bytes written at 200 on a 100-byte disk
                // make it 250 bytes, with 100 to 199 zero.
                if (disk.size() < end)
                    disk.resize(end);
                std::memcpy(disk.data() + op.second.first, op.second.second.data(), op.second.second.size());
            } else if (store) {
                // Completions need the store pointer, so requests queued during opening are
                // answered only once the caller has assigned it and drains.
                ArchiveStoreOnIoDone(store, op.first == 1 ? 0 : 1);
            }
        }
    }
    // Listing makes room for 65536 records each time: only where it pays.
    void Exercise(bool list = true) {
        ArchiveStoreCheck(store, true);
        if (!list)
            return;
        TArray<ArchiveStreamInfo> streams;
        ArchiveStoreListStreams(store, &streams);
        for (u32 i = 0; i < streams.m_count && i < 64; ++i) {
            u32 id = streams.m_data[i].firstFileId;
            u32 index, size, extra;
            // The size is looked at only after the lookup succeeds, and the 1 MiB limit keeps a
            // damaged record from forcing a huge allocation.
            if (ArchiveStoreGetStreamInfo(store, id, streams.m_data[i].stream, &index, &size, &extra) && size &&
                size <= (1u << 20)) {
                std::vector<byte> data(size);
                u32 crc;
                ArchiveStoreReadStream(store, index, data.data(), &crc);
            }
            u32 first, last;
            ArchiveStoreGetAliasRange(store, id, &first, &last);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20))
        return 0;
    {
        Host h;
        h.disk.assign(data, data + size);
        ArchiveStoreCallbacks cb = h.Callbacks(false);
        h.store = ArchiveStoreOpen(0, h.disk.size(), false, &cb, &h);
        if (h.store) {
            h.Exercise();
            ArchiveStoreClose(h.store, nullptr);
        }
    }
    {
        Host h;
        h.disk.assign(data, data + size);
        ArchiveStoreCallbacks cb = h.Callbacks(true);
        h.store = ArchiveStoreOpen(0, h.disk.size(), true, &cb, &h);
        // A damaged store is refused for writing unless a repair is asked for.
        if (!h.store)
            h.store = ArchiveStoreOpen(0, h.disk.size(), true, &cb, &h, true);
        h.Drain();
        h.Exercise(false);
        // Changes over whatever was found, then the image they leave.
        u32 index;
        const char text[] = "fuzz";
        // Ids 1 to 3 are written with four bytes each, without the terminating zero; the link then
        // names 1 and the delete removes 2.
        for (u32 id = 1; id <= 3; ++id)
            ArchiveStoreWrite(h.store, id, u8(id), &index, text, 4, 0);
        ArchiveStoreLink(h.store, 7, 1);
        ArchiveStoreDelete(h.store, 2);
        h.Drain();
        ArchiveStoreClose(h.store, nullptr);
        h.store = nullptr;
        ArchiveStoreCallbacks cb2 = h.Callbacks(false);
        h.store = ArchiveStoreOpen(0, h.disk.size(), false, &cb2, &h);
        if (h.store) {
            h.Exercise(false);
            ArchiveStoreClose(h.store, nullptr);
        }
    }
    return 0;
}
