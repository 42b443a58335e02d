#pragma once
// How failures name the kind of a JSON value a page sent.
#include "framework/result.h"

namespace orvo_desktop::framework {

inline const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      return "a floating point number";
    default:
      return "an integer";
  }
}

}  // namespace orvo_desktop::framework
