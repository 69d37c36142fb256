#pragma once
// An unbounded FIFO channel between threads: any number of senders, one receiver.
//
//   channel<T>()   a connected (Sender, Receiver) pair
//   Sender<T>      copyable; `send` fails once the receiver is gone
//   Receiver<T>    movable only; `recv` waits, `try_recv`, `waiting` and `take_all` do not,
//                  `recv_for` waits a while
//
// The channel closes from either end: when the last sender is dropped the receiver still
// takes what was sent, then learns that nothing more will come; when the receiver is
// dropped, what waits in the queue is dropped with it and every later send fails. That is
// how the two sides of a worker thread tell each other to stop without a word of their own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace glimmer {

namespace channel_detail {

template <typename T> struct Shared {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver = true;
};

} // namespace channel_detail

template <typename T> class Receiver;

template <typename T> class Sender {
public:
    Sender(const Sender& other) : s_(other.s_) {
        if (s_) {
            std::lock_guard lock(s_->mu);
            ++s_->senders;
        }
    }
    Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(s_, other.s_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the item; false (and the item dropped) when the receiver is gone. `first`, when
    // given, learns whether the queue was empty before the item: a receiver that takes
    // everything waiting each time it is told of an item needs telling only of those.
    bool send(T item, bool* first = nullptr) {
        if (!s_)
            return false;
        {
            std::lock_guard lock(s_->mu);
            if (!s_->receiver)
                return false;
            if (first)
                *first = s_->queue.empty();
            s_->queue.push_back(std::move(item));
        }
        s_->ready.notify_one();
        return true;
    }

private:
    template <typename U> friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {}

    void release() {
        if (!s_)
            return;
        bool last;
        {
            std::lock_guard lock(s_->mu);
            last = --s_->senders == 0;
        }
        if (last)
            s_->ready.notify_all();
        s_.reset();
    }

    std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <typename T> class Receiver {
public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : s_(std::move(other.s_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next item, waiting for one; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mu);
        s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return take(lock);
    }
    // The next item if one is waiting.
    std::optional<T> try_recv() {
        std::unique_lock lock(s_->mu);
        return take(lock);
    }
    // Whether an item waits now. Cheaper than an empty `take_all`, whose deque allocates.
    bool waiting() const {
        std::lock_guard lock(s_->mu);
        return !s_->queue.empty();
    }
    // Every item waiting now, in order, taken under one lock; empty when none waits.
    std::deque<T> take_all() {
        std::deque<T> out;
        std::lock_guard lock(s_->mu);
        out.swap(s_->queue);
        return out;
    }
    // The next item, waiting at most `timeout` for one.
    template <typename Rep, typename Period> std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(s_->mu);
        s_->ready.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return take(lock);
    }
    // Whether every sender is gone and nothing waits: no item will ever come.
    bool closed() const {
        std::lock_guard lock(s_->mu);
        return s_->senders == 0 && s_->queue.empty();
    }

private:
    template <typename U> friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {}

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (s_->queue.empty())
            return std::nullopt;
        std::optional<T> item(std::move(s_->queue.front()));
        s_->queue.pop_front();
        return item;
    }

    void release() {
        if (!s_)
            return;
        // Items are destroyed outside the lock: their destructors may be long, or may
        // themselves drop the other end of some channel.
        std::deque<T> dropped;
        {
            std::lock_guard lock(s_->mu);
            s_->receiver = false;
            dropped.swap(s_->queue);
        }
        s_.reset();
    }

    std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <typename T> std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(s), Receiver<T>(std::move(s))};
}

} // namespace glimmer
