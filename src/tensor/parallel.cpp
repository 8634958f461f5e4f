#include "tensor/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace parallel {

namespace {

// One call's tasks. Lives on the caller's stack; the pool only points to it while the
// caller waits.
struct Job {
    Job(const std::function<void(int)>& t, int c, int helpers) : task(&t), count(c), helpers_wanted(helpers) {}

    const std::function<void(int)>* task;
    int count;
    int helpers_wanted;
    std::atomic<int> next{0};
    // Guarded by the pool's mutex.
    int helpers_joined = 0;
    int helpers_running = 0;
    std::exception_ptr error;
    std::mutex error_mutex;

    // Claims tasks until none is left; a failure stops the claiming for everyone.
    void work() {
        for (int t = next.fetch_add(1); t < count; t = next.fetch_add(1)) {
            try {
                (*task)(t);
            } catch (...) {
                const std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
                next.store(count);
            }
        }
    }
};

class Pool {
public:
    void run(Job& job) {
        {
            std::unique_lock lock(mutex_);
            while (int(workers_.size()) < job.helpers_wanted) workers_.emplace_back([this] { serve(); });
            jobs_.push_back(&job);
        }
        wake_.notify_all();
        job.work();
        std::unique_lock lock(mutex_);
        // Helpers that have not arrived yet are not needed any more.
        std::erase(jobs_, &job);
        finished_.wait(lock, [&] { return job.helpers_running == 0; });
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            Job& job = *jobs_.front();
            if (++job.helpers_joined == job.helpers_wanted) jobs_.pop_front();
            ++job.helpers_running;
            lock.unlock();
            job.work();
            lock.lock();
            if (--job.helpers_running == 0) finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<Job*> jobs_;
    // Never joined: the pool lives until the process ends, its workers asleep.
    std::vector<std::thread> workers_;
};

// The pool of this process. A forked child gets a new one: the parent's workers do not
// run in the child, and a lock that one of them held at the fork would never be released.
// The old pool is kept (not destroyed, which would wait for those threads) and reachable.
std::mutex registry_mutex;
Pool* current_pool = nullptr;
std::vector<Pool*>* forsaken_pools = nullptr;

void lock_registry() { registry_mutex.lock(); }
void unlock_registry() { registry_mutex.unlock(); }
void forget_pool_in_child() {
    if (current_pool != nullptr) {
        if (forsaken_pools == nullptr) forsaken_pools = new std::vector<Pool*>;
        forsaken_pools->push_back(current_pool);
        current_pool = nullptr;
    }
    registry_mutex.unlock();
}

// The fork handlers hold the registry lock across fork(), so the child's copy of it is free.
const int fork_handlers = pthread_atfork(lock_registry, unlock_registry, forget_pool_in_child);

Pool& pool() {
    const std::lock_guard lock(registry_mutex);
    if (current_pool == nullptr) current_pool = new Pool;
    return *current_pool;
}

}  // namespace

int usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1, int(std::thread::hardware_concurrency()));
    return std::max(1, CPU_COUNT(&set));
}

void for_each_task(int count, int threads, const std::function<void(int)>& task) {
    (void)fork_handlers;
    // More threads than CPUs would only take turns, and the pool would keep them all.
    const int helpers = threads <= 1 || count <= 1 ? 0 : std::min({threads, count, usable_cpus()}) - 1;
    if (helpers <= 0) {
        for (int t = 0; t < count; ++t) task(t);
        return;
    }
    Job job(task, count, helpers);
    pool().run(job);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace parallel
