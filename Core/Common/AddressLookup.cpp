#include "Core/Common/AddressLookup.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <new>
#include <pthread.h>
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
bool s_stop = false;
u32 s_ids = 0;
u32 s_resolvers = 0;  // resolver threads alive (lock held)
std::atomic<u32> s_deliveries{0};  // completed requests not yet delivered
std::atomic<FAddressResolve> s_resolve{nullptr};

// At most this many names are resolved side by side; more wait their turn.
constexpr u32 LOOKUP_MAX_RESOLVERS = 16;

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

// The system's resolver: IPv4 addresses in host byte order.
u32 SystemResolve(const char* host, u32* addresses, u32 max) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0)
        return 0;
    u32 count = 0;
    for (addrinfo* a = found; a && count < max; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in))
            continue;
        addresses[count++] = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    }
    freeaddrinfo(found);
    return count;
}

// The next request nobody resolves yet, marked taken (lock held); null when
// there is none or the service is stopping.
LookupRequest* TakeRequest() {
    if (s_stop)
        return nullptr;
    for (LookupRequest* r = Pending().Head(); r; r = Pending().Next(r)) {
        if (!r->resolving) {
            r->resolving = true;
            return r;
        }
    }
    return nullptr;
}

// One resolver: takes waiting requests one after the other and ends when
// none is left. The resolver may block for good (a server that does not
// answer): nothing waits for this thread, and it touches only what it
// copied until it looks its request up again by id under the lock (the
// request may have been cancelled or the service shut down meanwhile).
void* ResolverThread(void*) {
    ErrorThreadInitSignalStack();
    for (;;) {
        char name[ADDRESS_LOOKUP_NAME_CHARS];
        u32 id;
        {
            CCritSectLock lock(s_lock);
            LookupRequest* request = TakeRequest();
            if (!request) {
                --s_resolvers;
                break;
            }
            std::memcpy(name, request->narrowName, sizeof name);
            id = request->id;
        }
        u32 addresses[LOOKUP_MAX_ADDRESSES];
        FAddressResolve resolve = s_resolve.load();
        u32 count = (resolve ? resolve : SystemResolve)(name, addresses, LOOKUP_MAX_ADDRESSES);
        if (count > LOOKUP_MAX_ADDRESSES)
            count = LOOKUP_MAX_ADDRESSES;
        CCritSectLock lock(s_lock);
        for (LookupRequest* p = Pending().Head(); p; p = Pending().Next(p)) {
            if (p->id != id)
                continue;
            p->count = count;
            for (u32 i = 0; i < count; ++i)
                p->addresses[i] = SocketAddressIpv4(addresses[i], p->port);
            Complete(p, count ? 0 : LOOKUP_ERROR_REFUSED);
            break;
        }
    }
    ErrorThreadShutdownSignalStack();
    return nullptr;
}

// Starts another resolver for a request just queued unless the maximum
// runs (lock held): a resolver that is busy, perhaps for good, must not hold
// the new name up. (One that finishes first may take it; the new one then
// ends at once.)
void StartResolver() {
    if (s_resolvers >= LOOKUP_MAX_RESOLVERS)
        return;
    // A detached thread of its own, outside the Core thread list: the
    // platform's shut-down waits for every Core thread, and nothing may wait
    // for a resolver. A request that finds no new resolver waits for a
    // running one.
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int error = pthread_create(&thread, &attr, ResolverThread, nullptr);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        if (!s_resolvers)
            ErrorFatalPrintf(__FILE__, __LINE__, "AddressLookup");
        return;
    }
    pthread_setname_np(thread, "AddressLookup");
    ++s_resolvers;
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
    // Set on every lookup, not once: hooks removed by someone else meanwhile
    // would otherwise leave pending lookups unreported at the next shut-down.
    PlatformSetHook(PLATFORM_HOOK_SHUTDOWN_HOST_LOOKUP, AddressShutdown);
    s_stop = false;
    do {
        request->id = ++s_ids;
    } while (!request->id);
    Pending().LinkTail(request);
    if (outId)
        *outId = request->id;
    if (valid)
        StartResolver();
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
    {
        // Every pending lookup completes now; resolvers still inside the
        // system's resolver find nothing when they come back, and nothing
        // waits for them.
        CCritSectLock lock(s_lock);
        s_stop = true;
        while (LookupRequest* request = Pending().Head())
            Complete(request, LOOKUP_ERROR_SHUTDOWN);
    }
    // Every lookup is reported before the service is gone: the deliveries
    // just queued run on the pool, which stops only after this step.
    if (ThreadIsMustNotBlock())
        return;
    for (u32 waited = 0; s_deliveries.load() && waited < 5000; ++waited)
        ThreadSleep(1);
}

void AddressLookupSetResolver(FAddressResolve resolve) { s_resolve.store(resolve); }
