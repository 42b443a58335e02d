#pragma once
// How deep a JSON text nests, found without building it: copying or writing a parsed value
// recurses once a level, so a page could otherwise exhaust the stack with "[[[[...".
#include <cstddef>
#include <string_view>

namespace orvo_desktop::framework {

// The deepest nesting a command's arguments may have.
inline constexpr std::size_t kMaxArgumentDepth = 512;

// True when arrays and objects in `text` (strings skipped) nest deeper than `limit`.
bool json_nests_deeper_than(std::string_view text, std::size_t limit);

}  // namespace orvo_desktop::framework
