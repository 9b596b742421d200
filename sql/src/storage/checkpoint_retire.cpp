// Deferred frees and directory removals of a checkpoint.
#include "sql/src/storage/checkpoint_retire.h"

#include "sql/src/storage/file_ops.h"

namespace sql::checkpoint {

namespace {
// The innermost open scope of this thread. Each scope keeps the one it displaced in outer_, so
// nested scopes must close in reverse order of opening.
thread_local RetireAfterUnlock* t_scope = nullptr;
}  // namespace

RetireAfterUnlock::RetireAfterUnlock() : outer_(t_scope) { t_scope = this; }

RetireAfterUnlock::~RetireAfterUnlock() {
    // Restored before anything is freed: a destructor run by clear() that retires something more
    // then reaches the outer scope, not the vectors being emptied here.
    t_scope = outer_;
    objects_.clear();
    for (const std::string& d : directories_) fileio::remove_tree(d);
}

void retire_object(std::shared_ptr<void> object) {
    if (t_scope) t_scope->objects_.push_back(std::move(object));
}

void retire_directory(std::string path) {
    if (t_scope) {
        t_scope->directories_.push_back(std::move(path));
        return;
    }
    fileio::remove_tree(path);
}

}  // namespace sql::checkpoint
