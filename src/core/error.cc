/*
 * Pairs a kind with its code in static factories, then renders the stored parts as text. display()
 * adds the kind's prefix and feeds the payload and its JSON, while debug() spells out the kind for
 * developers. Both switch on the kind, so a new one needs a branch in each.
 */
#include "core/error.h"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrin::core {

AppError AppError::other(std::string_view code, std::string_view message) {
  return AppError(Kind::Other, std::string(code), std::string(message), 0);
}

AppError AppError::db(std::string_view description, int sqlite_code) {
  return AppError(Kind::Db, "db", std::string(description), sqlite_code);
}

AppError AppError::join(std::string_view description) {
  return AppError(Kind::Join, "internal", std::string(description), 0);
}

AppError AppError::io(std::string_view description, int errno_value) {
  return AppError(Kind::Io, "io", std::string(description), errno_value);
}

AppError AppError::from_errno(int errno_value, std::string_view context) {
  // Copied at once, since a later strerror call may overwrite the buffer it returns.
  std::string text = std::strerror(errno_value);
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return io(text, errno_value);
}

std::string_view AppError::code() const { return code_; }

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Db:
      return "database error: " + message_;
    case Kind::Join:
      return "task join error: " + message_;
    case Kind::Io:
      return "io error: " + message_;
    case Kind::Other:
      return message_;
  }
  return message_;
}

std::string AppError::debug() const {
  switch (kind_) {
    case Kind::Db:
      return fmt::format("Db({:?})", message_);
    case Kind::Join:
      return fmt::format("Join({:?})", message_);
    case Kind::Io:
      return fmt::format("Io({:?})", message_);
    case Kind::Other:
      // Doubled braces print as single ones, and {:?} quotes and escapes the text.
      return fmt::format("Other {{ code: {:?}, message: {:?} }}", code_, message_);
  }
  return message_;
}

ErrorPayload to_error_payload(const AppError& error) {
  return ErrorPayload{std::string(error.code()), error.display()};
}

std::string to_json_text(const ErrorPayload& payload) {
  // ordered_json writes keys in insertion order, so these assignments fix the output's order.
  nlohmann::ordered_json j;
  j["code"] = payload.code;
  j["message"] = payload.message;
  // With the default handler, invalid UTF-8 in a message would throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavrin::core
