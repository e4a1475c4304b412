// Commands: what a command receives besides its arguments (CommandContext), the window operations
// it may ask the shell for (Windows), and CommandTable, the map from command name to a typed
// command function that the dispatcher routes calls through.
//
// A command function takes the context first and then its arguments as plain C++ values, and
// returns core::Result<T> (Result<void> answers null):
//
//   Result<Settings> get_settings(CommandContext& ctx);
//   Result<void> set_setting(CommandContext& ctx, std::string key, std::string value);
//
// and is registered under its name, its placement and its argument keys in parameter order:
//
//   table.add("set_setting", Placement::Pooled, {"key", "value"}, &set_setting);
//
// The answer T is serialised with nlohmann::ordered_json (define `to_json(ordered_json&, const T&)`
// for a record; std::optional<T> answers null when empty).
//
// Thread contract: a CommandTable is filled once before the dispatcher starts and only read
// afterwards (lookups are thread-safe then). A CommandContext belongs to one call.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/args.h"
#include "ipc/channel.h"
#include "ipc/events.h"
#include "ipc/reply.h"
#include "state/app_state.h"

namespace tavrin::ipc {

// A window of the front end that a command asks the shell to open.
struct WindowSpec {
  std::string label;  // "compose-12", "ai-chat-3" …
  std::string page;   // address inside the application, e.g. "index.html#/compose/12"
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;  // minimum inner size, logical pixels
  int min_height = 0;
  bool decorations = true;  // the system's title bar and frame
  // Steps of 28 logical pixels down and right from where the shell first places a new window,
  // so windows of one kind opened in a row do not cover each other exactly.
  int cascade_steps = 0;
};

// Window operations a command may ask of the shell. Implemented by the shell; every call is made
// on the thread that runs the command (the shell posts to the UI thread where it must).
class Windows {
 public:
  virtual ~Windows() = default;
  // Shows the main window, restores it from the minimised state, focuses it, emits window:shown
  // and refreshes the unread badge shortly after.
  virtual void show_main_window() = 0;
  // Brings the window labelled `spec.label` forward (un-minimised and focused; failures ignored)
  // when it exists, otherwise builds it from `spec` and shows it where the shell places new
  // windows. Waits for the UI thread. Answers whether a new window was built, or the shell's
  // description of why it could not be.
  virtual std::expected<bool, std::string> open_window(const WindowSpec& spec) = 0;
  // Recounts the unread mail of all inboxes and redraws the unread badge with that count. Returns
  // once the count is read (the drawing may follow on the UI thread); never fails.
  virtual void refresh_unread_badge() = 0;
  // The labels of the windows that exist now (hidden ones included), in no particular order.
  // Waits for the UI thread; answers the shell's description of why it could not list them.
  virtual std::expected<std::vector<std::string>, std::string> window_labels() = 0;
  // Ends the application the orderly way (windows closed, state saved, then the process ends with
  // `status`). Returns at once; the shell does the work on the UI thread.
  virtual void exit_app(int status) = 0;
  // A setting was just written. The shell follows those that change what it draws itself: the
  // tray menu's words (`locale`) and the background of windows before their page paints
  // (`theme`). Returns at once; the shell does the work on the UI thread.
  virtual void setting_changed(std::string_view key, std::string_view value) = 0;
};

// What the shell supplies to every command besides the JSON arguments. The references outlive
// every call (the shell owns them for the life of the process).
struct CommandContext {
  state::AppState& state;
  state::UpdateState& update;
  EventSink& events;
  Windows& windows;
  // Label of the calling window ("main", "compose-12", "ai-chat-3" …).
  std::string window;
};

// In place: answered inside the dispatcher's call, on the thread that delivers calls (the UI
// thread); such a command must finish quickly and never wait for the network or the database.
// Pooled: run on the command pool; answers come back in any order.
enum class Placement { InPlace, Pooled };

namespace detail {

template <class T>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Return = R;
  using Params = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class F>
  requires requires { &F::operator(); }
struct Signature<F> : Signature<decltype(&F::operator())> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<core::Result<T>> : std::true_type {
  using Value = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
nlohmann::ordered_json answer_json(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (IsOptional<V>::value) {
    if (!value) return nullptr;
    return answer_json(*std::forward<T>(value));
  } else if constexpr (std::is_same_v<V, nlohmann::ordered_json>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<V, nlohmann::json>) {
    return nlohmann::ordered_json(value);
  } else {
    return nlohmann::ordered_json(std::forward<T>(value));
  }
}

template <class R>
Reply reply_of(R&& result) {
  if (!result) return Reply::of_error(result.error());
  using Value = typename IsResult<std::remove_cvref_t<R>>::Value;
  if constexpr (std::is_void_v<Value>) {
    return Reply::of_value(nullptr);
  } else {
    return Reply::of_value(answer_json(std::move(*result)));
  }
}

}  // namespace detail

class CommandTable {
 public:
  // Reads the arguments of one call, runs the command and turns its outcome into a Reply.
  using Runner = std::function<Reply(CommandContext&, const nlohmann::json& args,
                                     const ChannelOpener& open_channel)>;

  struct Entry {
    std::string name;
    Placement placement = Placement::Pooled;
    Runner run;
  };

  // Registers `fn` under `name` with its argument keys in parameter order. Registering a name
  // twice is a programming error (fatal).
  template <class Fn, std::size_t N>
  void add(std::string_view name, Placement placement, const std::string_view (&keys)[N], Fn fn) {
    add_entry(name, placement, make_runner<N>(name, keys, std::move(fn)));
  }
  // The same for a command without arguments.
  template <class Fn>
  void add(std::string_view name, Placement placement, Fn fn) {
    constexpr std::string_view* kNoKeys = nullptr;
    add_entry(name, placement, make_runner<0>(name, kNoKeys, std::move(fn)));
  }

  // Takes the command registered under `name` out of the table; whether there was one. Tests
  // register a stand-in in its place (one reaching a loopback service, for instance).
  bool remove(std::string_view name);

  // The command registered under exactly this name (byte for byte), or nullptr.
  const Entry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  // Every registered name, in byte order.
  std::vector<std::string_view> names() const;

 private:
  void add_entry(std::string_view name, Placement placement, Runner run);

  template <std::size_t N, class Keys, class Fn>
  static Runner make_runner(std::string_view name, const Keys& keys, Fn fn) {
    using Sig = detail::Signature<std::conditional_t<std::is_function_v<Fn>, Fn*, Fn>>;
    using Params = typename Sig::Params;
    static_assert(detail::IsResult<typename Sig::Return>::value,
                  "a command returns core::Result<T>");
    static_assert(std::tuple_size_v<Params> == N + 1,
                  "a command takes its CommandContext and one parameter per argument key");
    static_assert(std::is_same_v<std::remove_cvref_t<std::tuple_element_t<0, Params>>,
                                 CommandContext>,
                  "a command's first parameter is its CommandContext");
    std::array<std::string, N> owned_keys;
    for (std::size_t i = 0; i < N; ++i) owned_keys[i] = std::string(keys[i]);
    return [command = std::string(name), owned_keys = std::move(owned_keys), fn = std::move(fn)](
               CommandContext& ctx, const nlohmann::json& args,
               const ChannelOpener& open_channel) -> Reply {
      ArgReader reader(command, args, open_channel);
      return call_with_args<Params>(ctx, reader, owned_keys, fn,
                                    std::make_index_sequence<N>{});
    };
  }

  template <class Params, std::size_t N, class Fn, std::size_t... I>
  static Reply call_with_args(CommandContext& ctx, const ArgReader& reader,
                              const std::array<std::string, N>& keys, const Fn& fn,
                              std::index_sequence<I...>) {
    std::tuple<std::optional<std::remove_cvref_t<std::tuple_element_t<I + 1, Params>>>...> slots;
    std::string failure;
    [[maybe_unused]] auto read_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      using T = std::remove_cvref_t<std::tuple_element_t<K + 1, Params>>;
      auto value = reader.read<T>(keys[K]);
      if (!value) {
        failure = std::move(value).error();
        return false;
      }
      std::get<K>(slots).emplace(std::move(*value));
      return true;
    };
    [[maybe_unused]] bool all =
        (true && ... && read_one(std::integral_constant<std::size_t, I>{}));
    if (!all) return Reply::of_shell_error(std::move(failure));
    return detail::reply_of(std::invoke(fn, ctx, std::move(*std::get<I>(slots))...));
  }

  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tavrin::ipc
