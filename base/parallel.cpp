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
// A thread running an item of a pool job is marked (a flag of its own thread), and a job asked
// for from inside such an item runs serially without asking the pool: the pool's thread would
// otherwise try the lock that its own job's caller holds, and the caller itself the lock it
// already holds.
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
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

class Pool {
public:
    ~Pool() {
        stop_.store(true);
        { std::lock_guard<std::mutex> lock(mu_); }
        wake_.notify_all();
        for (auto& t : threads_)
            t.join();
    }

    // Runs f(i, seat) for every i < n on this thread and up to `helpers` of the pool's, and
    // answers the first exception an item threw (or none); nothing when the pool is busy with
    // another job, which leaves this one to its caller.
    std::optional<std::exception_ptr> run(std::size_t n, std::size_t helpers, detail::Call call, void* f) {
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy)
            return std::nullopt;
        start(helpers);
        // The job's fields are written before it is opened, and read only by the threads that
        // took a seat after seeing it open.
        n_ = n;
        call_ = call;
        f_ = f;
        next_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        thrown_ = nullptr;
        taken_.store(0, std::memory_order_relaxed);
        seats_ = std::min(helpers, threads_.size());
        open_.store(true);
        generation_.fetch_add(1);
        wake_one();
        work(0);
        // No thread takes a seat once the job is closed; wait for those at their last item.
        // Their exception, if one threw, was stored before they stopped counting as running.
        open_.store(false);
        for (unsigned spins = 0; running_.load() != 0; ++spins) {
            if (spins < 4096)
                relax();
            else
                std::this_thread::yield();
        }
        return std::exchange(thrown_, nullptr);
    }

private:
    // Takes items until none is left or one has thrown; the first exception thrown, on any
    // thread, is kept for the caller.
    void work(std::size_t seat) noexcept {
        InJob marked;
        try {
            for (std::size_t i; !failed_.load(std::memory_order_relaxed) && (i = next_.fetch_add(1)) < n_;)
                call_(f_, i, seat);
        } catch (...) {
            if (!failed_.exchange(true))
                thrown_ = std::current_exception();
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
        while (threads_.size() < helpers) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (...) {
                return; // no thread, or no room to keep one: the job runs on fewer
            }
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

    void serve() {
        std::uint64_t seen = 0;
        while (await(seen)) {
            seen = generation_.load();
            // Counted as running before looking at the job, so that its caller, which closes
            // it before waiting for the running ones, either sees this thread or is seen closed.
            running_.fetch_add(1);
            if (open_.load()) {
                const std::size_t seat = taken_.fetch_add(1) + 1;
                if (seat <= seats_) {
                    if (seat < seats_)
                        wake_one();
                    work(seat);
                }
            }
            running_.fetch_sub(1);
        }
    }

    std::mutex busy_; // held by the caller of the one job running
    // The job.
    std::size_t n_ = 0;
    detail::Call call_ = nullptr;
    void* f_ = nullptr;
    std::size_t seats_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::exception_ptr thrown_; // written once per job, by the thread that set failed_
    std::atomic<bool> open_{false};
    std::atomic<std::size_t> taken_{0};
    std::atomic<std::size_t> running_{0};
    std::atomic<std::uint64_t> generation_{0};
    // Sleeping.
    std::mutex mu_;
    std::condition_variable wake_;
    std::atomic<std::size_t> sleepers_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_; // only the caller holding busy_ adds to it
};

Pool& pool() {
    static Pool p;
    return p;
}

} // namespace

std::size_t threads_for(std::size_t cap) noexcept {
    static const std::size_t hardware = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    return std::max<std::size_t>(std::min(cap, hardware), 1);
}

namespace detail {

std::exception_ptr run(std::size_t n, std::size_t threads, Call call, void* f) {
    const std::size_t most = std::min({threads, n, MOST_THREADS});
    if (most > 1 && !in_pool_job)
        if (auto thrown = pool().run(n, most - 1, call, f))
            return *thrown;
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
