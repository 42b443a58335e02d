/*
 * Runs the io_context on its worker threads; the guard keeps idle workers from returning until
 * stop(), which can be called again by the destructor.
 */
#include "framework/runtime.h"

namespace orvo_desktop::framework {

Runtime::Runtime() : ctx_(kWorkerThreads), guard_(ctx_.get_executor()) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  for (int i = 0; i < kWorkerThreads; ++i) workers_.emplace_back([this] { ctx_.run(); });
}

void Runtime::stop() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

}  // namespace orvo_desktop::framework
