#include "sql/src/catalog/catalog_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sql {

namespace {

// A failing lock call means a broken invariant (unlock without lock, a destroyed lock in use):
// there is no sound way to go on.
void check(int rc, const char* what) {
    if (rc == 0) return;
    std::fprintf(stderr, "catalog lock: %s failed (%d)\n", what, rc);
    std::abort();
}

}  // namespace

CatalogLock::CatalogLock() {
    pthread_rwlockattr_t attr;
    check(pthread_rwlockattr_init(&attr), "attribute init");
    check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP), "writer preference");
    check(pthread_rwlock_init(&rw_, &attr), "init");
    pthread_rwlockattr_destroy(&attr);
}

CatalogLock::~CatalogLock() { pthread_rwlock_destroy(&rw_); }

void CatalogLock::lock() { check(pthread_rwlock_wrlock(&rw_), "exclusive lock"); }

bool CatalogLock::try_lock() {
    const int rc = pthread_rwlock_trywrlock(&rw_);
    if (rc == EBUSY) return false;
    check(rc, "exclusive try-lock");
    return true;
}

void CatalogLock::unlock() { check(pthread_rwlock_unlock(&rw_), "exclusive unlock"); }

void CatalogLock::lock_shared() {
    // EAGAIN: the reader count is exhausted, which a database's threads cannot reach.
    check(pthread_rwlock_rdlock(&rw_), "shared lock");
}

bool CatalogLock::try_lock_shared() {
    const int rc = pthread_rwlock_tryrdlock(&rw_);
    if (rc == EBUSY) return false;
    check(rc, "shared try-lock");
    return true;
}

void CatalogLock::unlock_shared() { check(pthread_rwlock_unlock(&rw_), "shared unlock"); }

}  // namespace sql
