// The throttled warning log.
//
// Entries sit on one list in the order they were recorded, oldest first; a
// second list keeps retired entries for reuse, so the steady state allocates
// nothing. A lock guards both lists because images are converted (and warn)
// on other threads than the one that drives the graphics engine.
#include "Engine/Gr/GrPerf.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Basics/Time.h"
#include "Core/Collections/List.h"
#include "Core/Common/Sync.h"

namespace {

// Suppresses repeats of a warning for GR_LOG_THROTTLE_MS after it was printed. GrLogThrottled
// formats the text on the stack, then searches and records under one hold of the lock, so two
// threads cannot both print the same new warning. A match does not renew the entry's time, so a
// warning that keeps coming is printed again once its entry expires. Expired entries move to the
// recycled list, where the next record picks them up.
struct GrLogEntry {
    TLink<GrLogEntry> m_link;
    const char*       m_file;
    u32               m_line;
    u32               m_time;
    wchar             m_text[GR_LOG_THROTTLE_CHARS];
};

bool TextEqual(const wchar* a, const wchar* b) {
    for (;; ++a, ++b) {
        if (*a != *b)
            return false;
        if (!*a)
            return true;
    }
}

class CGrLogThrottle {
public:
    CGrLogThrottle()
        : m_entries(LIST_LINK_OFFSET(GrLogEntry, m_link)),
          m_recycled(LIST_LINK_OFFSET(GrLogEntry, m_link)) {}

    ~CGrLogThrottle() { FreeAll(); }

    CCritSect& Lock() { return m_lock; }

    // Both below run with the lock held.
    bool FindLocked(const char* file, u32 line, const wchar* text, u32 now) {
        // Searches from the newest entry. Since times only grow along the list, the first expired
        // entry means that all older ones have expired too, so the search can trim and stop.
        for (GrLogEntry* entry = m_entries.Tail(); entry; entry = m_entries.Prev(entry)) {
            if (Expired(entry, now)) {
                TrimLocked(now);
                return false;
            }
            // The file is compared by pointer, so equal names at different addresses count as
            // different places.
            if (entry->m_file == file && entry->m_line == line && TextEqual(entry->m_text, text))
                return true;
        }
        return false;
    }

    void TrimLocked(u32 now) {
        while (GrLogEntry* entry = m_entries.Head()) {
            if (!Expired(entry, now))
                break;
            m_recycled.LinkTail(entry);  // moves it off the entry list
        }
    }

    // Copies the whole buffer, so text must point to GR_LOG_THROTTLE_CHARS readable characters
    // even when the string is shorter. Callers search first, which keeps duplicates off the list.
    void RecordLocked(const char* file, u32 line, const wchar* text, u32 now) {
        GrLogEntry* entry = m_recycled.Head();
        if (entry) {
            m_recycled.Unlink(entry);
        } else {
            // Placement new on engine memory, which is why FreeList calls the destructor and
            // MemFree instead of delete.
            entry = new (MEMALLOC(sizeof(GrLogEntry))) GrLogEntry;
        }
        entry->m_file = file;
        entry->m_line = line;
        entry->m_time = now;
        std::memcpy(entry->m_text, text, sizeof(entry->m_text));
        entry->m_text[GR_LOG_THROTTLE_CHARS - 1] = 0;
        m_entries.LinkTail(entry);
    }

    u32 CountLocked() const {
        u32 count = 0;
        for (GrLogEntry* entry = m_entries.Head(); entry; entry = m_entries.Next(entry))
            ++count;
        return count;
    }

    // Takes no lock itself: the reset holds it around the call, and the destructor runs without
    // it.
    void FreeAll() {
        FreeList(&m_entries);
        FreeList(&m_recycled);
    }

private:
    static bool Expired(const GrLogEntry* entry, u32 now) {
        // An entry aged exactly GR_LOG_THROTTLE_MS has already expired.
        return TimeMsDiff(now, entry->m_time) >= i32(GR_LOG_THROTTLE_MS);
    }

    static void FreeList(TList<GrLogEntry>* list) {
        while (GrLogEntry* entry = list->Head()) {
            list->Unlink(entry);
            entry->~GrLogEntry();
            MemFree(entry);
        }
    }

    CCritSect          m_lock;
    TList<GrLogEntry>  m_entries;
    TList<GrLogEntry>  m_recycled;
};

// Built on first use and destroyed at exit.
CGrLogThrottle& Throttle() {
    static CGrLogThrottle s_throttle;
    return s_throttle;
}

}  // namespace

void GrLogThrottled(const char* file, int line, const wchar* format, ...) {
    wchar text[GR_LOG_THROTTLE_CHARS];
    va_list args;
    va_start(args, format);
    int written = StrPrintfV(text, GR_LOG_THROTTLE_CHARS, format, args);
    va_end(args);
    // A failed format becomes an empty text, still told apart by file and line.
    if (written < 0)
        text[0] = 0;
    text[GR_LOG_THROTTLE_CHARS - 1] = 0;

    CGrLogThrottle& throttle = Throttle();
    {
        CCritSectLock guard(throttle.Lock());
        // Read under the lock, so that entries join the list in time order, on which searching and
        // trimming depend.
        u32 now = TimeGetMs();
        if (throttle.FindLocked(file, u32(line), text, now))
            return;
        throttle.RecordLocked(file, u32(line), text, now);
    }
    // Outside the lock: a log callback may itself warn.
    LogPrintf(LOG_PERF, u"%s", text);
}

bool GrLogThrottledFind(const char* file, int line, const wchar* text) {
    wchar cut[GR_LOG_THROTTLE_CHARS];
    // Cut to the stored length, so that a longer text can still match its truncated entry.
    StrCopy(cut, text, GR_LOG_THROTTLE_CHARS);
    CGrLogThrottle& throttle = Throttle();
    CCritSectLock guard(throttle.Lock());
    return throttle.FindLocked(file, u32(line), cut, TimeGetMs());
}

void GrLogThrottledTrim() {
    CGrLogThrottle& throttle = Throttle();
    CCritSectLock guard(throttle.Lock());
    throttle.TrimLocked(TimeGetMs());
}

u32 GrLogThrottledGetCount() {
    CGrLogThrottle& throttle = Throttle();
    CCritSectLock guard(throttle.Lock());
    // Does not trim first, so expired entries not yet retired are included.
    return throttle.CountLocked();
}

void GrLogThrottledReset() {
    CGrLogThrottle& throttle = Throttle();
    CCritSectLock guard(throttle.Lock());
    throttle.FreeAll();
}
