#include "Core/Common/AddressLookup.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <new>
#include <sys/socket.h>

#include <atomic>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Collections/List.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Sync.h"
#include "Core/Common/Thread.h"
#include "Core/Common/ThreadPool.h"

namespace {

constexpr u32 LOOKUP_MAX_ADDRESSES = 32;
constexpr u32 LOOKUP_ERROR_CANCELLED = 1223;
constexpr u32 LOOKUP_ERROR_SHUTDOWN = 1115;
constexpr u32 LOOKUP_ERROR_REFUSED = 11001;  // host not found, or a name or port we do not pass on

struct LookupRequest {
    TLink<LookupRequest> link;  // in the pending list
    u32 port;
    u32 error;
    IAddressLookupNotify* notify;
    u32 id;
    bool resolving;  // the thread works on it outside the lock
    u32 count;
    SocketAddress addresses[LOOKUP_MAX_ADDRESSES];
    char narrowName[ADDRESS_LOOKUP_NAME_CHARS];
    wchar name[ADDRESS_LOOKUP_NAME_CHARS];
};

CCritSect s_lock;
IThread* s_thread = nullptr;
bool s_stop = false;
u32 s_ids = 0;
CSyncEvent s_work(false, true);
bool s_hookInstalled = false;
std::atomic<u32> s_deliveries{0};  // completed requests not yet delivered

TList<LookupRequest>& Pending() {
    static TList<LookupRequest> list(LIST_LINK_OFFSET(LookupRequest, link));
    return list;
}

void Deliver(void* param) {
    LookupRequest* request = static_cast<LookupRequest*>(param);
    ASSERTMSG(!request->link.IsLinked(), "!m_link.IsLinked()");
    u32 count = request->error ? 0 : request->count;
    request->notify->OnLookup(request->name, count, count ? request->addresses : nullptr);
    PerfDecrement(PERF_DNS_PENDING);
    request->~LookupRequest();
    MemFree(request);
    s_deliveries.fetch_sub(1);
}

// Completes a request (lock held): it leaves the pending list and its
// delivery goes to the I/O pool.
void Complete(LookupRequest* request, u32 error) {
    request->error = error;
    Pending().Unlink(request);
    s_deliveries.fetch_add(1);
    ThreadQueueCallback(Deliver, request);
}

u32 LookupThread(IThreadContext*, void*) {
    for (;;) {
        LookupRequest* request = nullptr;
        char name[ADDRESS_LOOKUP_NAME_CHARS];
        u32 id = 0;
        {
            CCritSectLock lock(s_lock);
            if (s_stop)
                break;
            for (LookupRequest* r = Pending().Head(); r; r = Pending().Next(r)) {
                if (!r->resolving) {
                    request = r;
                    break;
                }
            }
            if (request) {
                request->resolving = true;
                std::memcpy(name, request->narrowName, sizeof name);
                id = request->id;
            }
        }
        if (!request) {
            s_work.Wait();
            continue;
        }
        // The system's resolver blocks; the request may be cancelled
        // meanwhile, so it is looked up again by id afterwards.
        addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int r = getaddrinfo(name, nullptr, &hints, &found);
        CCritSectLock lock(s_lock);
        LookupRequest* still = nullptr;
        for (LookupRequest* p = Pending().Head(); p; p = Pending().Next(p)) {
            if (p->id == id) {
                still = p;
                break;
            }
        }
        if (still) {
            still->count = 0;
            for (addrinfo* a = r == 0 ? found : nullptr; a && still->count < LOOKUP_MAX_ADDRESSES; a = a->ai_next) {
                if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in))
                    continue;
                const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                still->addresses[still->count++] = SocketAddressIpv4(ntohl(in->sin_addr.s_addr), still->port);
            }
            Complete(still, r == 0 && still->count ? 0 : LOOKUP_ERROR_REFUSED);
        }
        if (found)
            freeaddrinfo(found);
    }
    CCritSectLock lock(s_lock);
    while (LookupRequest* request = Pending().Head())
        Complete(request, LOOKUP_ERROR_SHUTDOWN);
    return 0;
}

// The narrow host name and the port of a request; false when the name or
// port cannot be passed on as given.
bool ParseName(const wchar* source, u32 defaultPort, char* host, u32* port) {
    u32 length = 0;
    for (; source[length]; ++length) {
        if (length + 1 >= ADDRESS_LOOKUP_NAME_CHARS || source[length] >= 0x80 || source[length] < 0x20)
            return false;
        host[length] = char(source[length]);
    }
    host[length] = 0;
    *port = defaultPort;
    if (char* colon = std::strchr(host, ':')) {
        *colon = 0;
        char* end = nullptr;
        unsigned long value = std::strtoul(colon + 1, &end, 0);
        if (end == colon + 1 || *end || value > 65535)
            return false;
        if (value)
            *port = u32(value);
    }
    return host[0] && *port >= 1 && *port <= 65535;
}

}  // namespace

void AddressLookup(u32* outId, const wchar* name, u32 defaultPort, IAddressLookupNotify* notify) {
    ASSERT(name && notify);
    PlatformStartAsync();
    LookupRequest* request = new (MEMALLOCZ(sizeof(LookupRequest))) LookupRequest();
    PerfIncrement(PERF_DNS_PENDING);
    PerfIncrement(PERF_DNS_STARTED);
    StrCopy(request->name, name, ADDRESS_LOOKUP_NAME_CHARS);
    request->notify = notify;
    bool valid = ParseName(name, defaultPort, request->narrowName, &request->port);

    CCritSectLock lock(s_lock);
    if (!s_hookInstalled) {
        PlatformSetHook(PLATFORM_HOOK_SHUTDOWN_HOST_LOOKUP, AddressShutdown);
        s_hookInstalled = true;
    }
    if (!s_thread) {
        s_stop = false;
        if (!ThreadCreate(LookupThread, nullptr, u"AddressLookup", &s_thread))
            ErrorFatalPrintf(__FILE__, __LINE__, "AddressLookup");
    }
    do {
        request->id = ++s_ids;
    } while (!request->id);
    Pending().LinkTail(request);
    if (outId)
        *outId = request->id;
    if (valid)
        s_work.Set();
    else
        Complete(request, LOOKUP_ERROR_REFUSED);
}

void AddressCancelLookup(u32 id) {
    CCritSectLock lock(s_lock);
    for (LookupRequest* request = Pending().Head(); request; request = Pending().Next(request)) {
        if (request->id == id) {
            Complete(request, LOOKUP_ERROR_CANCELLED);
            return;
        }
    }
}

void AddressShutdown() {
    IThread* thread;
    {
        CCritSectLock lock(s_lock);
        thread = s_thread;
        s_thread = nullptr;
        s_stop = true;
    }
    if (!thread)
        return;
    s_work.Set();
    thread->StopAndWait();
    thread->Release();
    // Every lookup is reported before the service is gone: the deliveries
    // just queued run on the pool, which stops only after this step.
    if (ThreadIsMustNotBlock())
        return;
    for (u32 waited = 0; s_deliveries.load() && waited < 5000; ++waited)
        ThreadSleep(1);
}
