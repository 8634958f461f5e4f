#include "tensor/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace parallel {

namespace {

// How long a thread that waits on the pool keeps looking before it sleeps: the rounds of
// one call follow each other within a fraction of a millisecond, and waking a sleeping
// thread takes 30 to 90 µs on the project's machines.
constexpr auto spin_time = std::chrono::microseconds(200);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Whether ready() turns true within spin_time, asked again and again meanwhile.
template <typename Ready>
bool turns_true(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (int n = 1;; ++n) {
        if (ready()) return true;
        relax();
        if (n % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
    }
}

// One call's tasks. Lives on the caller's stack; the pool only points to it while the
// caller waits.
struct Job {
    Job(const std::function<void(int)>& t, int c) : task(&t), count(c) {}

    const std::function<void(int)>* task;
    int count;
    std::atomic<int> next{0};
    // The helpers that took the job and have not finished it. A helper touches the job no
    // more once it has lowered this.
    std::atomic<int> helpers_running{0};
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

// A worker and what it is offered: nothing (it is free), a job, or `taken` while it works
// on one. A caller offers a free worker its job; the worker takes it, or the caller takes
// it back when it finds nothing left to do, whichever comes first.
struct Worker {
    std::atomic<Job*> offer{nullptr};
    // Set while the worker sleeps. (A worker that falls asleep says so before it looks at
    // the offer once more, and a caller makes its offer before it reads this, so one of the
    // two sees the other.)
    std::atomic<bool> asleep{false};
    std::thread thread;
};
alignas(Job) unsigned char taken_mark[sizeof(Job)];
Job* const taken = reinterpret_cast<Job*>(taken_mark);

class Pool {
public:
    void run(Job& job, int helpers) {
        std::vector<Worker*> hired;
        {
            const std::lock_guard lock(mutex_);
            while (int(workers_.size()) < helpers) {
                Worker& worker = *workers_.emplace_back(std::make_unique<Worker>());
                worker.thread = std::thread([this, &worker] { serve(worker); });
            }
            // Workers busy with other calls' jobs are not waited for: this caller works
            // through its own tasks too. Each helper is counted before the offer, which it
            // may take and finish at once.
            for (const auto& worker : workers_) {
                if (int(hired.size()) == helpers) break;
                job.helpers_running.fetch_add(1);
                Job* free = nullptr;
                if (worker->offer.compare_exchange_strong(free, &job))
                    hired.push_back(worker.get());
                else
                    job.helpers_running.fetch_sub(1);
            }
        }
        // Every sleeping worker wakes and looks at its offer: one call to the system.
        if (std::any_of(hired.begin(), hired.end(), [](const Worker* w) { return w->asleep.load(); })) {
            wakes_.fetch_add(1);
            wakes_.notify_all();
        }
        job.work();
        // Helpers that have not taken the job yet are not needed any more.
        for (Worker* worker : hired) {
            Job* offered = &job;
            if (worker->offer.compare_exchange_strong(offered, nullptr)) job.helpers_running.fetch_sub(1);
        }
        const auto done = [&] { return job.helpers_running.load() == 0; };
        if (turns_true(done)) return;
        std::unique_lock lock(finished_mutex_);
        finished_.wait(lock, done);
    }

private:
    void serve(Worker& worker) {
        for (;;) {
            Job* job = nullptr;
            const auto offered = [&] {
                job = worker.offer.load();
                return job != nullptr;
            };
            if (!turns_true(offered)) {
                worker.asleep.store(true);
                for (std::uint32_t seen = wakes_.load(); !offered(); seen = wakes_.load()) wakes_.wait(seen);
                worker.asleep.store(false);
            }
            if (!worker.offer.compare_exchange_strong(job, taken)) continue;  // taken back
            job->work();
            worker.offer.store(nullptr);
            if (job->helpers_running.fetch_sub(1) == 1) {
                // The job may be gone already: only the pool is touched from here on.
                { const std::lock_guard lock(finished_mutex_); }
                finished_.notify_all();
            }
        }
    }

    // Guards workers_ and the offers' going from free to a job.
    std::mutex mutex_;
    // Raised to wake the sleeping workers.
    std::atomic<std::uint32_t> wakes_{0};
    // Where callers sleep until their jobs' last helpers finish.
    std::mutex finished_mutex_;
    std::condition_variable finished_;
    // Never joined: the pool lives until the process ends, its idle workers asleep.
    std::vector<std::unique_ptr<Worker>> workers_;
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
    Job job(task, count);
    pool().run(job, helpers);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace parallel
