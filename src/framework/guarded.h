#pragma once
// Runs work called from C (GLib signals, idle jobs, D-Bus handlers) so that nothing thrown
// escapes back into C, where it would end the process: a failure is reported and dropped.
#include <cstdio>
#include <exception>

namespace orvo_desktop::framework {

template <class F>
void guarded(const char* what, F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Orvo: %s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "Orvo: %s failed\n", what);
  }
}

}  // namespace orvo_desktop::framework
