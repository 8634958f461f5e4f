// Runs the tasks of one call on several threads: the calling thread and the workers of
// one process-wide pool.
//
// The pool starts on first use and grows to the most helpers any call has used, which is
// never more than the CPUs the process may use, less one. An idle worker looks for work
// for 0.2 ms before it sleeps, and a caller looks as long for its helpers to finish:
// the rounds of tasks of one call follow each other more closely than a sleeping thread
// wakes. Calls from several threads at once each get the workers free at the time as
// helpers and never wait on one another's tasks: a caller works through its own tasks
// too, so every call finishes even when all workers are busy elsewhere. A
// child process forked while the pool exists starts a fresh pool of its own on its first
// call (the parent's workers do not exist in the child).
#pragma once

#include <functional>

namespace parallel {

// The CPUs the calling thread may run on (its affinity mask), at least 1.
int usable_cpus();

// Calls task(0), ..., task(count - 1), each exactly once, on at most
// min(threads, count, usable_cpus()) threads (the caller included) and returns when all
// have finished. threads <= 1 or count <= 1 runs them in order on the calling thread. The first exception a task throws is
// rethrown here after every started task has ended; the tasks not yet started are skipped.
void for_each_task(int count, int threads, const std::function<void(int)>& task);

}  // namespace parallel
