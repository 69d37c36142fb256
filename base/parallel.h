#pragma once
// Splitting one job into numbered items run on a few threads at once: the data readers' parts
// and stretches, and the elementwise loops over long fields.
//
//   threads_for   how many threads a job may run on, the caller's own among them
//   threads_here  the same for a job asked for from where the caller stands (1 inside an item)
//   on_threads    runs f(item, seat) for every item, each thread taking the next item when it
//                 is done with one
//
// The threads other than the caller's are kept in one pool for the whole run of the program:
// starting and joining three threads took 100–400 µs on our virtual machines, as long as an
// elementwise pass over a million sites on four threads, while a job handed to the pool starts
// on all of them within a few µs (see parallel.cpp).
// Several callers share the pool: each job runs on its caller's thread and on whichever of the
// pool's threads are free, so a job asked for while another runs (the window's mesh pass
// beside the evaluation thread's field loops) gets the seats the first leaves over and takes
// more as the first one's items run out, instead of waiting for it. A job asked for from
// inside an item runs on that item's thread alone, item after item in order, which gives
// the same results as ever when every item is computed alone.

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

namespace glimmer::parallel {

// min(cap, the processors this process may run on), at least 1. The processors are those
// of its CPU affinity (`taskset`, a container's CPU set), not every processor the machine
// has: threads beyond them only take turns on the same ones.
std::size_t threads_for(std::size_t cap) noexcept;

// The threads a job asked for from this thread would run on: threads_for(cap), or 1 inside
// an item of a pool job (where a job runs serially). For callers that choose between a
// serial way and one split into items that costs more in all.
std::size_t threads_here(std::size_t cap) noexcept;

namespace detail {
using Call = void (*)(void* f, std::size_t item, std::size_t seat);
// The first exception an item threw, or none; no other item is started after one throws.
std::exception_ptr run(std::size_t n, std::size_t threads, Call call, void* f);
} // namespace detail

// Calls f(item, seat) for every item < n, on up to `threads` threads counting the caller's
// own (fewer when the system gives no more), each thread taking the next item when it is done
// with one, so that a thread the machine sets aside for a while holds up one item, not a
// fixed share. `seat` < `threads` tells apart the threads running at the same time, for
// scratch space of each thread's own set aside by the caller. Returns once every item is done.
//
// f must keep to its item: it writes nothing another item reads or writes. An item that
// throws (running out of memory, say) stops the job, whichever thread it runs on: no further
// item is started, and once the running ones are done the caller gets the first exception
// thrown, itself. The items that did not run have written nothing, so what they were to fill
// is not to be read.
template <class F> void on_threads(std::size_t n, std::size_t threads, F&& f) {
    using Fn = std::remove_reference_t<F>;
    auto call = [](void* p, std::size_t item, std::size_t seat) { (*static_cast<Fn*>(p))(item, seat); };
    if (std::exception_ptr thrown = detail::run(n, threads, call, const_cast<void*>(static_cast<const void*>(&f))))
        std::rethrow_exception(thrown);
}

} // namespace glimmer::parallel
