#include "Port/Ime/Ime.h"

#include <atomic>

namespace {
std::atomic<IPortIme*> s_backend{nullptr};
}

void PortImeSetBackend(IPortIme* backend) { s_backend.store(backend); }
IPortIme* PortImeGetBackend() { return s_backend.load(); }
