#pragma once
// The page bridge script of the player windows, built into the program from bridge.js.
#include <string_view>

namespace orvo_desktop {

// The script text to set as the init script of "main" and "floating". It is the body of a
// function taking the framework's page-side `ipc` object (undefined out of scope).
std::string_view bridge_script();

}  // namespace orvo_desktop
