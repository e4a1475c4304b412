/*
 * Builds the kinds of reply, turns them into the text the page receives, and makes a Resolver
 * answer at most once. A non-empty fn_ means an answer is still owed; answer() empties it, and
 * destruction or overwriting settles it with a join error.
 */
#include "ipc/reply.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/json.h"
#include "core/log.h"

namespace tavrin::ipc {

Reply Reply::of_value(nlohmann::ordered_json value) {
  Reply reply;
  reply.kind = Kind::Value;
  reply.value = std::move(value);
  return reply;
}

Reply Reply::of_error(const core::AppError& error) {
  Reply reply;
  reply.kind = Kind::Error;
  reply.error = core::to_error_payload(error);
  return reply;
}

Reply Reply::of_shell_error(std::string text) {
  Reply reply;
  reply.kind = Kind::ShellError;
  reply.text = std::move(text);
  return reply;
}

std::string Reply::json_text() const {
  switch (kind) {
    case Kind::Value:
      return core::dump_json(value);
    case Kind::Error:
      return core::to_json_text(error);
    case Kind::ShellError:
      // Wrapping the text as a JSON value quotes and escapes it.
      return core::dump_json(nlohmann::ordered_json(text));
  }
  return "null";
}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    // Settles the call held so far, whose function the next line overwrites.
    if (fn_) answer(Reply::of_error(core::AppError::join("the command ended without answering")));
    fn_ = std::exchange(other.fn_, nullptr);
  }
  return *this;
}

Resolver::~Resolver() {
  if (fn_) answer(Reply::of_error(core::AppError::join("the command ended without answering")));
}

void Resolver::answer(Reply reply) {
  if (!fn_) return;
  // Emptied before the call, so a function that throws or calls back in cannot cause a second
  // answer.
  Fn fn = std::exchange(fn_, nullptr);
  try {
    fn(std::move(reply));
  } catch (const std::exception& e) {
    core::logger("vund_lib::ipc")->error("answering a command call failed: {}", e.what());
  } catch (...) {
    core::logger("vund_lib::ipc")->error("answering a command call failed");
  }
}

}  // namespace tavrin::ipc
