// AppError, the one error type of the program, and Result<T>, what every fallible function
// returns. Thread-safe as plain values.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::core {

// An error of a native operation. Exactly four kinds:
//   Db    a failed SQLite call (carries SQLite's description and extended result code)
//   Join  a pooled job or task that ended without delivering its result
//   Io    a failed file or stream operation (carries the OS description and errno)
//   Other every domain error, with a short lower-case code and an English message
// Domain code builds only `Other`, through `AppError::other`.
class AppError {
 public:
  enum class Kind { Db, Join, Io, Other };

  static AppError other(std::string_view code, std::string_view message);
  static AppError db(std::string_view description, int sqlite_code = 0);
  static AppError join(std::string_view description);
  static AppError io(std::string_view description, int errno_value = 0);
  // An Io error from an errno value, described by strerror (with an optional prefix such as a path).
  static AppError from_errno(int errno_value, std::string_view context = {});

  Kind kind() const { return kind_; }
  bool is_other(std::string_view code) const { return kind_ == Kind::Other && code_ == code; }
  // The code sent to the front end: "db", "internal", "io" or the Other code.
  std::string_view code() const;
  // For Other: the message alone. For the rest: the description without the prefix.
  const std::string& message() const { return message_; }
  // SQLite's extended result code for Db, errno for Io, 0 otherwise.
  int native_code() const { return native_code_; }

  // The display text: "database error: …", "task join error: …", "io error: …" or the message.
  std::string display() const;
  // Developer form, e.g. `Other { code: "settings", message: "…" }` or `Db("…")`.
  std::string debug() const;

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind kind, std::string code, std::string message, int native_code)
      : kind_(kind), code_(std::move(code)), message_(std::move(message)), native_code_(native_code) {}

  Kind kind_;
  std::string code_;
  std::string message_;
  int native_code_;
};

// The failure answer of a command: {"code": …, "message": …} in that key order.
struct ErrorPayload {
  std::string code;
  std::string message;
  bool operator==(const ErrorPayload&) const = default;
};

ErrorPayload to_error_payload(const AppError& error);
// Compact JSON text of the payload, keys in the fixed order.
std::string to_json_text(const ErrorPayload& payload);

// [[nodiscard]] result of every fallible function. Converts from AppError for brevity:
// `return AppError::other("mail", "Message not found");`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, AppError> {
 public:
  using Base = std::expected<T, AppError>;
  using Base::Base;
  Result(AppError error) : Base(std::unexpect, std::move(error)) {}  // NOLINT(implicit)
  Result(const Base& base) : Base(base) {}                           // NOLINT(implicit)
  Result(Base&& base) : Base(std::move(base)) {}                     // NOLINT(implicit)
};

// Result<void> success value: `return ok();`.
inline Result<void> ok() { return Result<void>(); }

}  // namespace tavrin::core

#define TV_CONCAT_INNER_(a, b) a##b
#define TV_CONCAT_(a, b) TV_CONCAT_INNER_(a, b)
#define TV_TRY_IMPL_(var, expr)                                   \
  __extension__({                                                 \
    auto&& var = (expr);                                          \
    if (!var) return std::unexpected(std::move(var).error());     \
    std::move(var).value();                                       \
  })
// Evaluates a Result; on failure returns its error from the enclosing function, otherwise yields
// the value (or nothing for Result<void>).
#define TV_TRY(expr) TV_TRY_IMPL_(TV_CONCAT_(tv_try_, __COUNTER__), expr)
