#include "framework/envelope.h"

#include "framework/json_depth.h"

namespace orvo_desktop::framework {
namespace {

// Compares without an early exit, so the time taken says nothing about how much matched.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

const std::string* string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::string page_message_prefix(std::string_view token) {
  std::string out = R"({"token":")";
  out += token;
  out += "\",";
  return out;
}

bool carries_page_token(std::string_view raw, std::string_view token) {
  if (token.empty()) return false;
  const std::string prefix = page_message_prefix(token);
  return raw.size() >= prefix.size() && same_bytes(raw.substr(0, prefix.size()), prefix);
}

std::optional<PageMessage> read_page_message(std::string_view raw, std::string_view token) {
  if (raw.size() > kMaxPageMessageBytes) return std::nullopt;
  if (raw == kHelloMessage) return PageMessage{};
  if (!carries_page_token(raw, token)) return std::nullopt;
  // The envelope itself is one flat object; its members hold the nested texts as strings.
  if (json_nests_deeper_than(raw, 1)) return std::nullopt;
  Json msg = Json::parse(raw.begin(), raw.end(), nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  const std::string* kind = string_member(msg, "kind");
  if (!kind) return std::nullopt;
  PageMessage out;
  if (*kind == "poll") {
    out.kind = PageMessage::Kind::Poll;
    return out;
  }
  if (*kind != "invoke") return std::nullopt;
  const std::string* name = string_member(msg, "name");
  const std::string* args = string_member(msg, "args");
  if (!name || !args) return std::nullopt;
  out.kind = PageMessage::Kind::Invoke;
  out.name = *name;
  out.args_text = *args;
  out.args_too_deep = json_nests_deeper_than(out.args_text, kMaxArgumentDepth);
  if (!out.args_too_deep) {
    out.args = Json::parse(out.args_text, nullptr, false);
    if (!out.args.is_object()) out.args = Json::object();
  } else {
    out.args = Json::object();
  }
  return out;
}

}  // namespace orvo_desktop::framework
