// What a checkpoint leaves to be freed after the database mutex is released.
//
// A checkpoint of a disk-held table replaces the table's overlay and in-memory index entries by
// the new snapshot and index files, and retires the generation directories below the new one.
// Freeing hundreds of thousands of overlay rows and unlinking large files need no lock, while
// every writer waits for the exclusive hold the checkpoint runs under. A caller that opens a
// RetireAfterUnlock before it takes the mutex gets that work done when the scope closes, after
// the lock guard declared later has released the mutex; without one open on the thread the
// checkpoint frees and removes at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sql::checkpoint {

class RetireAfterUnlock {
  public:
    RetireAfterUnlock();
    ~RetireAfterUnlock();
    RetireAfterUnlock(const RetireAfterUnlock&) = delete;
    RetireAfterUnlock& operator=(const RetireAfterUnlock&) = delete;

  private:
    friend void retire_object(std::shared_ptr<void> object);
    friend void retire_directory(std::string path);
    RetireAfterUnlock* outer_;
    std::vector<std::shared_ptr<void>> objects_;
    std::vector<std::string> directories_;
};

// Hands `object` to the innermost open scope of this thread, or drops it at once.
void retire_object(std::shared_ptr<void> object);
// Removes the directory tree when the innermost open scope closes, or at once.
void retire_directory(std::string path);

template <class T>
void retire(T&& value) {
    retire_object(std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
}

}  // namespace sql::checkpoint
