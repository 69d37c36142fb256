// The pool behind on_threads: threads started on first need and kept for the next job until
// the program ends.
//
// Waking a sleeping thread is a system call, and on this project's virtual machines a system
// call costs tens of µs: waking three threads one after another held the caller back 100 µs
// before its own first item, and the last woken often started when the work was nearly done.
// So a thread that finishes a job first waits for the next one by watching a counter for a
// short while (SPIN) before it sleeps: jobs that follow each other closely (the nodes of one
// evaluation, one after another) then start with no system call at all. The caller wakes one
// sleeping thread at most; each thread that wakes wakes the next while seats are left.
//
// Jobs of several callers are open at once, listed oldest first; a free thread takes a seat
// in the first one with seats and items left, and looks again when that one runs out.
//
// A thread running an item of a pool job is marked (a flag of its own thread), and a job asked
// for from inside such an item runs serially without asking the pool: the pool's threads are
// kept for jobs of their own callers, and an item's inner loop is short.
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <sched.h>
#include <thread>
#include <utility>
#include <vector>

namespace glimmer::parallel {

namespace {

// No caller asks for more (the table reader asks for the most); a bound on the threads a
// program keeps whatever a caller passes.
constexpr std::size_t MOST_THREADS = 8;
// How long a thread that finished a job watches for the next before it sleeps.
constexpr std::chrono::microseconds SPIN{200};

// Whether this thread is running an item of a pool job (as its caller or as a pool thread).
thread_local bool in_pool_job = false;

// Marks this thread as running items for a scope.
class InJob {
public:
    InJob() noexcept { in_pool_job = true; }
    ~InJob() { in_pool_job = false; }
    InJob(const InJob&) = delete;
    InJob& operator=(const InJob&) = delete;
};

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// One job: what its caller set up, and the threads working on it. Lives on its caller's
// stack; the pool reaches it only while it is listed as open.
struct Job {
    std::size_t n = 0;
    detail::Call call = nullptr;
    void* f = nullptr;
    std::size_t seats = 0;         // pool threads it may take, besides its caller
    std::size_t taken = 0;         // seats taken so far (under the pool's list lock)
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr thrown; // written once, by the thread that set `failed`
    std::atomic<std::size_t> running{0};
};

class Pool {
public:
    ~Pool() {
        stop_.store(true);
        { std::lock_guard<std::mutex> lock(mu_); }
        wake_.notify_all();
        std::lock_guard<std::mutex> lock(threads_mu_);
        for (auto& t : threads_)
            t.join();
    }

    // Runs f(i, seat) for every i < n on this thread and up to `helpers` of the pool's
    // threads that are free, and answers the first exception an item threw (or none).
    std::exception_ptr run(std::size_t n, std::size_t helpers, detail::Call call, void* f) {
        start(helpers);
        Job job;
        job.n = n;
        job.call = call;
        job.f = f;
        job.seats = helpers;
        {
            std::lock_guard<std::mutex> lock(list_mu_);
            open_.push_back(&job);
        }
        generation_.fetch_add(1);
        wake_one();
        work(job, 0);
        // No thread takes a seat once the job is off the list; wait for those at their last
        // item. Their exception, if one threw, was stored before they stopped counting as
        // running.
        {
            std::lock_guard<std::mutex> lock(list_mu_);
            open_.erase(std::find(open_.begin(), open_.end(), &job));
        }
        for (unsigned spins = 0; job.running.load() != 0; ++spins) {
            if (spins < 4096)
                relax();
            else
                std::this_thread::yield();
        }
        return std::exchange(job.thrown, nullptr);
    }

private:
    // Takes items until none is left or one has thrown; the first exception thrown, on any
    // thread, is kept for the caller.
    static void work(Job& job, std::size_t seat) noexcept {
        InJob marked;
        try {
            for (std::size_t i; !job.failed.load(std::memory_order_relaxed) && (i = job.next.fetch_add(1)) < job.n;)
                job.call(job.f, i, seat);
        } catch (...) {
            if (!job.failed.exchange(true))
                job.thrown = std::current_exception();
        }
    }

    // Wakes one sleeping thread, if any sleeps. Taking the lock first means that a thread on
    // its way to sleep either sleeps already (and is woken) or has yet to look at the counter.
    void wake_one() {
        if (sleepers_.load() == 0)
            return;
        { std::lock_guard<std::mutex> lock(mu_); }
        wake_.notify_one();
    }

    // Starts threads until the pool holds `helpers` (or the system gives no more).
    void start(std::size_t helpers) {
        if (started_.load() >= helpers)
            return;
        std::lock_guard<std::mutex> lock(threads_mu_);
        while (threads_.size() < helpers) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (...) {
                return; // no thread, or no room to keep one: jobs run on fewer
            }
            started_.store(threads_.size());
        }
    }

    // Waits until the generation moves past `seen`, watching first and then sleeping; false
    // when the pool is stopping.
    bool await(std::uint64_t seen) {
        const auto until = std::chrono::steady_clock::now() + SPIN;
        for (unsigned spins = 1; generation_.load() == seen && !stop_.load(); ++spins) {
            relax();
            if (spins % 64 == 0 && std::chrono::steady_clock::now() > until) {
                std::unique_lock<std::mutex> lock(mu_);
                sleepers_.fetch_add(1);
                wake_.wait(lock, [&] { return stop_.load() || generation_.load() != seen; });
                sleepers_.fetch_sub(1);
                break;
            }
        }
        return !stop_.load();
    }

    // A seat in the first open job that has one free and items left; the thread then counts
    // as running it, so its caller waits for it.
    Job* take_seat(std::size_t& seat) {
        std::lock_guard<std::mutex> lock(list_mu_);
        for (Job* job : open_) {
            if (job->taken >= job->seats || job->failed.load() || job->next.load() >= job->n)
                continue;
            seat = ++job->taken;
            job->running.fetch_add(1);
            return job;
        }
        return nullptr;
    }

    void serve() {
        std::uint64_t seen = 0;
        while (await(seen)) {
            seen = generation_.load();
            std::size_t seat = 0;
            while (Job* job = take_seat(seat)) {
                if (seat < job->seats)
                    wake_one();
                work(*job, seat);
                // The job may end as soon as this count falls: nothing of it is touched after.
                job->running.fetch_sub(1);
            }
        }
    }

    // The open jobs, oldest first.
    std::mutex list_mu_;
    std::vector<Job*> open_;
    std::atomic<std::uint64_t> generation_{0};
    // Sleeping.
    std::mutex mu_;
    std::condition_variable wake_;
    std::atomic<std::size_t> sleepers_{0};
    std::atomic<bool> stop_{false};
    std::mutex threads_mu_;
    std::atomic<std::size_t> started_{0};
    std::vector<std::thread> threads_;
};

Pool& pool() {
    static Pool p;
    return p;
}

} // namespace

namespace {

// The processors of this process's CPU affinity; the machine's count when it cannot be read.
std::size_t usable_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<std::size_t>(n);
    }
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

} // namespace

std::size_t threads_for(std::size_t cap) noexcept {
    static const std::size_t usable = usable_processors();
    return std::max<std::size_t>(std::min(cap, usable), 1);
}

std::size_t threads_here(std::size_t cap) noexcept {
    return in_pool_job ? 1 : threads_for(cap);
}

namespace detail {

std::exception_ptr run(std::size_t n, std::size_t threads, Call call, void* f) {
    const std::size_t most = std::min({threads, n, MOST_THREADS});
    if (most > 1 && !in_pool_job)
        return pool().run(n, most - 1, call, f);
    // Serially, with the same outcome as on the pool: the first exception stops the job and
    // is handed back.
    try {
        for (std::size_t i = 0; i < n; ++i)
            call(f, i, 0);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace detail

} // namespace glimmer::parallel
