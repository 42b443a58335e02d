#pragma once
// The messages a window's private framework script posts to the native side. Only that
// script can reach the handler, and each document learns its own token from the first
// message it sends ("hello"); every later message must start with that token, which is
// checked before a single byte of the message is parsed. Anything else is refused unread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace orvo_desktop::framework {

// The largest message read at all. A command's arguments are escaped twice on their way
// (once as the page's JSON text, once inside the envelope), so a 1 MiB text of control
// characters, the worst a Cast message or a launcher answer can carry, stays far below.
inline constexpr std::size_t kMaxPageMessageBytes = 32u << 20;

// The first message of a document, the same text every time.
inline constexpr std::string_view kHelloMessage = R"({"kind":"hello"})";

struct PageMessage {
  enum class Kind { Hello, Poll, Invoke } kind = Kind::Hello;
  std::string name;            // Invoke: the command
  std::string args_text;       // Invoke: the page's JSON text of the argument object
  Json args;                   // Invoke: that text read, an object; empty when it was not one
  bool args_too_deep = false;  // Invoke: nested past the argument limit, left unread
};

// Reads one posted message against the current document's token (empty while no document
// has said hello). nullopt: refused, with no answer to the sender.
std::optional<PageMessage> read_page_message(std::string_view raw, std::string_view token);

// Whether a message starts with the current document's token (never while there is none),
// compared in a time that says nothing about how much of it matched.
bool carries_page_token(std::string_view raw, std::string_view token);

// The prefix every message after hello starts with, for the private script and the tests.
std::string page_message_prefix(std::string_view token);

}  // namespace orvo_desktop::framework
