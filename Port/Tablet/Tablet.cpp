/*
 * Holds the installed tablet backend in one atomic pointer, without owning it.
 */
#include "Port/Tablet/Tablet.h"

#include <atomic>

namespace {
std::atomic<IPortTablet*> s_backend{nullptr};
}

void PortTabletSetBackend(IPortTablet* backend) { s_backend.store(backend); }
IPortTablet* PortTabletGetBackend() { return s_backend.load(); }
