// CatalogLock: the catalog mutex of one SQL database, a reader/writer lock over its catalog,
// its table stores and its log.
//
// Reads of committed rows (scans, lookups, range probes, catalog copies, SHOW) hold it shared
// for their whole run, so reads of one database run side by side; the parallel whole-table scan
// holds it only while it pins the rows it reads, so a long scan does not hold writers up. Every append-and-apply of a
// log record, every schema change, checkpoint and anything else that changes a table store holds
// it exclusively. Writers are preferred: once a writer waits, new readers queue behind it, so a
// steady stream of reads cannot keep a write out for longer than the reads already running.
// That preference also means the lock is not re-entrant in either mode: a thread that holds it,
// shared or not, must not take it again (a second shared take can wait behind a queued writer
// that waits for the first). It meets the standard Lockable and SharedLockable requirements, so
// std::lock_guard / std::unique_lock take it exclusively and std::shared_lock takes it shared.
#pragma once

#include <pthread.h>

namespace sql {

class CatalogLock {
  public:
    CatalogLock();
    ~CatalogLock();
    CatalogLock(const CatalogLock&) = delete;
    CatalogLock& operator=(const CatalogLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    // False when a writer holds the lock or waits for it.
    bool try_lock_shared();
    void unlock_shared();

  private:
    pthread_rwlock_t rw_;
};

}  // namespace sql
