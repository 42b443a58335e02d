/*
 * Checks by table whether JSON text nests deeper than a limit, with runs of brackets made by nest
 * for the edge at 512 and for very deep text.
 */
#include "framework/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo_desktop::framework {
namespace {

std::string nest(std::size_t n, char open = '[', char close = ']') {
  return std::string(n, open) + std::string(n, close);
}

// Depth equal to the limit is not deeper: four levels pass at 4 and fail at 3. An escaped quote
// keeps a string open, an escaped backslash does not, and stray closing brackets must not wrap the
// count.
TEST(JsonDepth, CountsArraysAndObjectsButNotBracketsInStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {"{}", 0, true},
      {"1", 0, false},
      {nest(512), 512, false},
      {nest(513), 512, true},
      {R"({"a":[{"b":[]}]})", 4, false},
      {R"({"a":[{"b":[]}]})", 3, true},
      {R"({"s":"[[[[[[[["})", 1, false},
      {R"({"s":"\"[[[[["})", 1, false},
      {R"({"s":"\\"}[[)", 1, true},
      {"]]]]][", 1, false},
      {nest(100000), 512, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_nests_deeper_than(c.text, c.limit), c.deeper) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace orvo_desktop::framework
