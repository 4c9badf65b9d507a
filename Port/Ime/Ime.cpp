/*
 * Holds two process-wide backend pointers, both null until set; installing one replaces the
 * pointer without deleting the old backend, which its owner must manage.
 */
#include "Port/Ime/Ime.h"

#include <atomic>

namespace {
std::atomic<IPortIme*> s_backend{nullptr};
}

void PortImeSetBackend(IPortIme* backend) { s_backend.store(backend); }
IPortIme* PortImeGetBackend() { return s_backend.load(); }

#include "Port/Ime/TextServices.h"

namespace {
std::atomic<IPortTextServices*> s_textServices{nullptr};
}

void PortTextServicesSetBackend(IPortTextServices* backend) { s_textServices.store(backend); }
IPortTextServices* PortTextServicesGetBackend() { return s_textServices.load(); }
