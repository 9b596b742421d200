// The notice a thread gets before it sleeps in a wait that can last (a row lock, the log's flush).
// A thread that serves many clients in turn (an event loop's worker) sets a function for itself,
// and the wait calls it on that thread first, so that the loop can give this thread's other
// clients to another thread before this one sleeps. Threads that set nothing pay one load of a
// thread-local pointer per wait.
#pragma once

namespace base {

namespace wait_notice_detail {
inline thread_local void (*t_notice)() = nullptr;
}  // namespace wait_notice_detail

// This thread's function (nullptr: none). It may run with the waiter's locks held, so it must
// take no lock of the waits' own.
inline void set_wait_notice(void (*notice)()) { wait_notice_detail::t_notice = notice; }

// Called by a wait on its own thread just before it sleeps.
inline void notice_wait() {
    if (auto* n = wait_notice_detail::t_notice) n();
}

}  // namespace base
