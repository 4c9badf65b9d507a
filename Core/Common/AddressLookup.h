// Asynchronous host-name lookup for the socket layer: "host" or "host:port"
// resolved to IPv4 addresses on threads "AddressLookup" (up to 16 names side
// by side, so that one slow name delays no other), each result delivered to
// the caller's notify on an I/O pool worker.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Common/Socket.h"

constexpr u32 ADDRESS_LOOKUP_NAME_CHARS = 128;

class IAddressLookupNotify {
public:
    // `name` is the caller's text unchanged; count 0 means the lookup failed,
    // was refused or was cancelled.
    virtual void OnLookup(const wchar* name, u32 count, const SocketAddress* addresses) = 0;

protected:
    ~IAddressLookupNotify() = default;
};

// Starts a lookup of `name`, which may end in ":port" (decimal, 0x hex or
// leading-0 octal; a nonzero port replaces defaultPort). The id (never 0) is
// stored when outId is given. A name that is not plain ASCII or does not fit
// 127 characters, or a port outside 1..65535, is refused: the notify hears
// of it with no addresses.
void AddressLookup(u32* outId, const wchar* name, u32 defaultPort, IAddressLookupNotify* notify);
// A pending lookup with this id completes at once without addresses.
void AddressCancelLookup(u32 id);
// Completes every pending lookup without addresses. It does not wait for a
// resolver that does not answer: that thread drops its result when it comes.
void AddressShutdown();

// The resolver the lookups use: up to max IPv4 addresses of host (host byte
// order) into addresses, returning how many (0: not found). Null restores the
// system's resolver; tests put in one they can stall.
typedef u32 (*FAddressResolve)(const char* host, u32* addresses, u32 max);
void AddressLookupSetResolver(FAddressResolve resolve);
