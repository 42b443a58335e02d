#pragma once
// A value channel that keeps only its latest value. The sender replaces the value; the
// receiver reads the newest one and can wait until a newer one arrives, until the sender
// is gone, or until a time-out. Values sent while the receiver is busy collapse into the
// newest: nothing queues up, however fast the sender is.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvo_desktop::framework {

namespace latest_detail {

template <class T>
struct Shared {
  explicit Shared(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
  std::mutex mutex;
  T value{};
  std::uint64_t version = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
  // Capacity one: a wake-up sent while another is pending is already covered by it, and a
  // wake-up is never lost between the receiver's check and its wait.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  void signal() { (void)wake.try_send(boost::system::error_code{}); }
};

}  // namespace latest_detail

template <class T>
class LatestSender {
 public:
  explicit LatestSender(std::shared_ptr<latest_detail::Shared<T>> s) : s_(std::move(s)) {}
  LatestSender(LatestSender&&) noexcept = default;
  LatestSender& operator=(LatestSender&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  LatestSender(const LatestSender&) = delete;
  LatestSender& operator=(const LatestSender&) = delete;
  ~LatestSender() { close(); }

  // Replaces the value; false once the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return false;
      s_->value = std::move(value);
      ++s_->version;
    }
    s_->signal();
    return true;
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_alive = false;
    }
    s_->signal();
    s_.reset();
  }
  std::shared_ptr<latest_detail::Shared<T>> s_;
};

enum class LatestWait { Newer, SenderGone, TimedOut };

template <class T>
class LatestReceiver {
 public:
  explicit LatestReceiver(std::shared_ptr<latest_detail::Shared<T>> s) : s_(std::move(s)) {}
  LatestReceiver(LatestReceiver&&) noexcept = default;
  LatestReceiver& operator=(LatestReceiver&&) = delete;
  LatestReceiver(const LatestReceiver&) = delete;
  LatestReceiver& operator=(const LatestReceiver&) = delete;
  ~LatestReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
  }

  // The latest value, marked as read.
  T read() {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }

  // Waits for a value newer than the last one read, or for the sender to be gone, or (with
  // a time-out) for the time to pass. A newer value wins over a gone sender: what was sent
  // last is still delivered.
  boost::asio::awaitable<LatestWait> wait(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::optional<boost::asio::steady_timer> timer;
    if (timeout) {
      timer.emplace(co_await boost::asio::this_coro::executor);
      timer->expires_after(*timeout);
    }
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->version != seen_) co_return LatestWait::Newer;
        if (!s_->sender_alive) co_return LatestWait::SenderGone;
      }
      boost::system::error_code ec;
      if (!timer) {
        co_await s_->wake.async_receive(
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        continue;
      }
      boost::system::error_code tec;
      auto which = co_await (
          s_->wake.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec)) ||
          timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, tec)));
      if (which.index() == 1) {
        std::lock_guard lock(s_->mutex);
        if (s_->version != seen_) co_return LatestWait::Newer;
        if (!s_->sender_alive) co_return LatestWait::SenderGone;
        co_return LatestWait::TimedOut;
      }
    }
  }

 private:
  std::shared_ptr<latest_detail::Shared<T>> s_;
  std::uint64_t seen_ = 0;
};

// A new channel holding `initial` as its first, unread value.
template <class T>
std::pair<LatestSender<T>, LatestReceiver<T>> latest_channel(const boost::asio::any_io_executor& ex,
                                                             T initial) {
  auto s = std::make_shared<latest_detail::Shared<T>>(ex);
  s->value = std::move(initial);
  s->version = 1;
  return {LatestSender<T>(s), LatestReceiver<T>(s)};
}

}  // namespace orvo_desktop::framework
