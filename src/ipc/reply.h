// How a command call is answered: Reply (a JSON value, an ErrorPayload, or the shell's own
// plain-text rejection) and Resolver, the one-shot answer channel of one call.
//
// Thread contract: a Reply is a plain value. A Resolver is owned by one thread at a time (it moves
// with the call onto a pool thread); it answers at most once.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tavrin::ipc {

struct Reply {
  enum class Kind {
    Value,       // resolves the call with `value`
    Error,       // rejects the call with `error` (a command's AppError)
    ShellError,  // rejects the call with the plain text `text` (unreadable arguments)
  };

  static Reply of_value(nlohmann::ordered_json value);
  static Reply of_error(const core::AppError& error);
  static Reply of_shell_error(std::string text);

  Kind kind = Kind::Value;
  nlohmann::ordered_json value;
  core::ErrorPayload error;
  std::string text;

  // Compact JSON text of what the page receives: the value, the payload object
  // {"code","message"}, or the plain text as a JSON string.
  std::string json_text() const;
};

// Answers one call exactly once. A Resolver destroyed without having answered (a pooled job that
// was dropped, a command that lost its call) answers a Join error "task join error: the command
// ended without answering", so the page never waits for ever.
class Resolver {
 public:
  using Fn = std::move_only_function<void(Reply)>;

  Resolver() = default;
  explicit Resolver(Fn fn) : fn_(std::move(fn)) {}
  Resolver(Resolver&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  Resolver& operator=(Resolver&& other) noexcept;
  ~Resolver();

  // Hands `reply` to the transport. Later calls do nothing. An exception from the transport's
  // function is logged and dropped.
  void answer(Reply reply);
  // Whether this resolver still has to answer.
  bool pending() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

}  // namespace tavrin::ipc
