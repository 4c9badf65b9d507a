// The lock of the handle table and the scratch-buffer cache: Core's critical
// section (a recursive mutex) once the synchronisation wrappers are present,
// a recursive standard mutex before that.
#pragma once

#if __has_include("Core/Common/Sync.h")
#include "Core/Common/Sync.h"
typedef CCritSect     CServiceLock;
typedef CCritSectLock CServiceLockScope;
#else
#include <mutex>
class CServiceLock {
public:
    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};
class CServiceLockScope {
public:
    explicit CServiceLockScope(CServiceLock& lock) : m_lock(lock) { m_lock.Enter(); }
    ~CServiceLockScope() { m_lock.Leave(); }
    CServiceLockScope(const CServiceLockScope&) = delete;
    CServiceLockScope& operator=(const CServiceLockScope&) = delete;

private:
    CServiceLock& m_lock;
};
#endif
