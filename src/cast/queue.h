#pragma once
// A bounded queue between tasks with counted sending ends: it reads as closed once every
// sending end is gone and the queued items have been taken, and senders learn when the
// receiver has gone. Senders wait (without holding a lock) while it is full.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvo_desktop::cast {

template <class T>
class BoundedQueue {
 public:
  enum class Pop { Item, Empty, Closed };
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Called, without the queue's lock, whenever an item arrives or the queue closes.
  void set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
  }

  // Waits while the queue is full. False when the receiver has gone; the item is dropped.
  boost::asio::awaitable<bool> push(T value) {
    for (;;) {
      std::shared_ptr<Wakeup> wait;
      std::function<void()> notify;
      {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          notify = notify_;
        } else {
          wait = std::make_shared<Wakeup>(co_await boost::asio::this_coro::executor, 1);
          room_waiters_.push_back(wait);
        }
      }
      if (!wait) {
        if (notify) notify();
        co_return true;
      }
      co_await wait->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  Pop try_pop(T& out) {
    std::vector<std::shared_ptr<Wakeup>> wake;
    Pop result;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        wake.swap(room_waiters_);
        result = Pop::Item;
      } else {
        result = senders_ == 0 ? Pop::Closed : Pop::Empty;
      }
    }
    for (auto& w : wake) w->try_send(boost::system::error_code{});
    return result;
  }

  // The receiver has gone: queued items are dropped and waiting senders released.
  void close_receiver() {
    std::vector<std::shared_ptr<Wakeup>> wake;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      items_.clear();
      wake.swap(room_waiters_);
    }
    for (auto& w : wake) w->try_send(boost::system::error_code{});
  }

  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void remove_sender() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) notify = notify_;
    }
    if (notify) notify();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
  std::function<void()> notify_;
  std::vector<std::shared_ptr<Wakeup>> room_waiters_;
};

// One sending end. Copies share it; the queue counts it as gone when the last copy goes.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<BoundedQueue<T>> q)
      : token_(std::make_shared<Token>(std::move(q))) {}

  boost::asio::awaitable<bool> send(T value) const {
    auto keep = token_;  // the sending end stays alive while this send waits for room
    co_return co_await keep->queue->push(std::move(value));
  }
  explicit operator bool() const { return token_ != nullptr; }

 private:
  struct Token {
    explicit Token(std::shared_ptr<BoundedQueue<T>> q) : queue(std::move(q)) {
      queue->add_sender();
    }
    ~Token() { queue->remove_sender(); }
    std::shared_ptr<BoundedQueue<T>> queue;
  };
  std::shared_ptr<Token> token_;
};

}  // namespace orvo_desktop::cast
