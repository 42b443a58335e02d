#pragma once
// File descriptors as a resource other local processes can run down: the limit the process
// runs with, and which accept failures only mean "none free right now".
#include <chrono>

#include <boost/system/error_code.hpp>

namespace orvo_desktop::framework {

// Raises the soft limit on open descriptors to the hard limit. False when the limit cannot be
// read or changed; the process then runs on with what it has.
bool raise_descriptor_limit();

// Failures of accept() that come from a shortage (descriptors, buffers, memory) or from a
// peer that gave up before it was accepted; the listener itself is fine and accepting again
// after a pause works.
bool is_transient_accept_error(const boost::system::error_code& error);

// How long an accept loop waits after a transient failure before it accepts again.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{50};

}  // namespace orvo_desktop::framework
