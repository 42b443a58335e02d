/*
 * Turns the JSON arguments of one command call into typed values, or into a failure text naming
 * the key and the command. The required readers go through one lookup, then check the JSON kind
 * before converting, so a wrong type comes back as a failure rather than a JSON exception. The
 * optional readers take a missing key and an explicit null alike as no value, but still refuse a
 * value of the wrong kind.
 */
#include "framework/args.h"

#include <cmath>

#include "framework/json_kind.h"

namespace orvo_desktop::framework {

// A missing `path` for command `open` reads: invalid args `path` for command `open`: command open
// missing required key path.
Failure Args::invalid(const char* key, const std::string& why) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + inv_.name + "`: " + why);
}

// The pointer leads into the invocation's own arguments, so it holds only while they stay
// unchanged. An explicit null is found, not reported as missing.
const Json* Args::find(const char* key) const {
  if (!inv_.args.is_object()) return nullptr;
  auto it = inv_.args.find(key);
  return it == inv_.args.end() ? nullptr : &*it;
}

Result<std::string> Args::text(const char* key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, "command " + inv_.name + " missing required key " + key);
  if (!v->is_string()) return invalid(key, std::string("expected a string, got ") + kind_name(*v));
  return v->get<std::string>();
}

// Integers pass too; beyond 2^53 the conversion to double may round them.
Result<double> Args::number(const char* key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, "command " + inv_.name + " missing required key " + key);
  if (!v->is_number()) return invalid(key, std::string("expected a number, got ") + kind_name(*v));
  return v->get<double>();
}

Result<bool> Args::boolean(const char* key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, "command " + inv_.name + " missing required key " + key);
  if (!v->is_boolean())
    return invalid(key, std::string("expected a boolean, got ") + kind_name(*v));
  return v->get<bool>();
}

Result<std::uint32_t> Args::u32(const char* key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, "command " + inv_.name + " missing required key " + key);
  // Tested before the integer check, which is also true for unsigned values. 4294967295 passes,
  // 4294967296 is out of range, -1 reaches the negative text, and 5.0 is refused as a float.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    return invalid(key, "number out of range for u32");
  }
  if (v->is_number_integer()) return invalid(key, "expected u32, got a negative integer");
  return invalid(key, std::string("expected u32, got ") + kind_name(*v));
}

Result<nlohmann::ordered_json> Args::any_ordered(const char* key) const {
  if (!find(key)) return invalid(key, "command " + inv_.name + " missing required key " + key);
  // Parsed without exceptions: malformed text gives a discarded value, which is no object, and the
  // already parsed arguments serve instead.
  auto whole = nlohmann::ordered_json::parse(inv_.args_text, nullptr, false);
  // Moved out, not copied: copying recurses once a nesting level.
  if (whole.is_object() && whole.contains(key)) return std::move(whole[key]);
  return nlohmann::ordered_json(*find(key));
}

Result<Json> Args::any(const char* key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, "command " + inv_.name + " missing required key " + key);
  return *v;
}

Result<Channel> Args::channel(const char* key) const {
  const Json* v = find(key);
  if (!v) return invalid(key, "command " + inv_.name + " missing required key " + key);
  if (!v->is_string()) return invalid(key, "expected a channel reference");
  // The channel belongs to the document that sent the message, whichever one is there now.
  auto id = channel_reference_id(v->get_ref<const std::string&>());
  if (!id || !inv_.document) return invalid(key, "expected a channel reference");
  return Channel(inv_.document, *id);
}

Result<std::optional<std::string>> Args::optional_text(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return invalid(key, std::string("expected a string, got ") + kind_name(*v));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<Channel>> Args::optional_channel(const char* key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<Channel>{};
  auto c = channel(key);
  // Wrapped anew because the two results hold different value types.
  if (!c) return Failure{c.error()};
  return std::optional<Channel>(c.value());
}

}  // namespace orvo_desktop::framework
