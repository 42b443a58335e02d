#pragma once
// A value or a failure text written for the user. Commands answer pages with these.
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace orvo_desktop::framework {

using Json = nlohmann::json;

struct Failure {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : error_(std::move(f.text)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

// What a command gives back to the page: a JSON value (null when it has none) or a failure.
using CommandResult = Result<Json>;

}  // namespace orvo_desktop::framework
