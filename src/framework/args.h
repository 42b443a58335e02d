#pragma once
// Reading a command's arguments out of the page's argument object. Every failure is the
// framework's invalid-argument failure, naming the key and the command.
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/channel.h"
#include "framework/result.h"

namespace orvo_desktop::framework {

class Args {
 public:
  explicit Args(Invocation& inv) : inv_(inv) {}

  Result<std::string> text(const char* key) const;
  Result<double> number(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<std::uint32_t> u32(const char* key) const;
  Result<Json> any(const char* key) const;
  // Any JSON value, its object members in the order the page wrote them.
  Result<nlohmann::ordered_json> any_ordered(const char* key) const;
  Result<Channel> channel(const char* key) const;
  // Absent or null both read as none; any other kind than the named one fails.
  Result<std::optional<std::string>> optional_text(const char* key) const;
  Result<std::optional<Channel>> optional_channel(const char* key) const;
  // The raw value of a present key, for records a command reads itself.
  Result<Json> record(const char* key) const { return any(key); }

  Failure invalid(const char* key, const std::string& why) const;

 private:
  const Json* find(const char* key) const;
  Invocation& inv_;
};

}  // namespace orvo_desktop::framework
