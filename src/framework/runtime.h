#pragma once
// The application's asynchronous runtime: one io_context run by exactly two worker threads.
// Every task of the application is a coroutine spawned on it.
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orvo_desktop::framework {

class Runtime {
 public:
  static constexpr int kWorkerThreads = 2;

  Runtime();
  ~Runtime();  // stops the context and joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the workers; throws std::system_error when a thread cannot be made.
  void start();
  void stop();

  boost::asio::io_context& context() { return ctx_; }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace orvo_desktop::framework
