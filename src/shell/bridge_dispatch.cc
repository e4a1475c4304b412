/*
 * Receives what pages post through WebKit's script-message signal and answers through the reply
 * object that came with it. on_script_message takes references to the reply and its JavaScript
 * context, checks the window and its address, parses the text and picks a route. Shell operations
 * are carried out on the spot, program commands go through dispatch, and commands that come before
 * start wait in held_calls_. These routes all end in answer, which posts the JSON to the main loop
 * and gives the references back. Windows can be connected before start is called.
 */
#include "shell/bridge_dispatch.h"

#include <utility>

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "core/json.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "platform/desktop.h"

namespace tavrin::shell {

namespace {

// The pages of the windows without a title bar of the window manager draw their own (drag region
// and window buttons) and ask to move the window when pressed there. The grab uses the pointer
// where it is now, as the press reached the page a moment ago.
void start_move_drag(GtkWindow* window) {
  // The pointer position is in root-window coordinates, which is what gtk_window_begin_move_drag
  // expects, so no translation from the page's coordinates is needed.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

}  // namespace

// Holds one counted reference to each object through plain pointers, with no destructor. Copies
// share that same pair, so just one of them may be passed to answer, which releases both.
struct BridgeDispatch::PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// The generation is recorded when the call arrives, so that start can tell whether the window
// still shows the page that asked.
struct BridgeDispatch::HeldCall {
  std::weak_ptr<BridgeWindow> window;
  std::uint64_t generation = 0;
  BridgeRequest request;
  PendingReply pending;
};

// User data of one signal connection, allocated by connect and deleted by the closure's destroy
// notify once the handler is disconnected or its content manager is destroyed.
struct BridgeDispatch::Connection {
  BridgeDispatch* dispatch;
  std::weak_ptr<BridgeWindow> window;
};

namespace {

// Takes over the caller's references to `reply` and `context` and releases them after replying.
// The JSON becomes a JavaScript value inside the callback, since that value has to be made in the
// context the message came from. WebKit does not take ownership of the value, so it is released
// here too.
void answer(const Alive& alive, WebKitScriptMessageReply* reply, JSCContext* context, std::string json) {
  post_idle(alive, [reply, context, json = std::move(json)] {
    JSCValue* value = jsc_value_new_from_json(context, json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

}  // namespace

BridgeDispatch::BridgeDispatch(Alive alive, BridgeServices services)
    : alive_(std::move(alive)), services_(services) {}

BridgeDispatch::~BridgeDispatch() = default;

gulong BridgeDispatch::connect(WebKitUserContentManager* content, std::weak_ptr<BridgeWindow> window) {
  // The signal's detail limits the handler to messages posted under kBridgeHandlerName.
  std::string signal = fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName);
  return g_signal_connect_data(
      content, signal.c_str(), G_CALLBACK(&BridgeDispatch::on_script_message),
      new Connection{this, std::move(window)},
      [](gpointer data, GClosure*) { delete static_cast<Connection*>(data); }, GConnectFlags{});
}

// Returns TRUE on every path, which tells WebKit that the message is handled and that its reply
// may come later, as it does for held and pooled commands.
gboolean BridgeDispatch::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  BridgeDispatch* self = connection->dispatch;
  // The signal only lends its arguments for the length of this handler. The extra references keep
  // the reply and the context usable after it returns.
  PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  auto reply_with = [&](std::string json) { answer(self->alive_, pending.reply, pending.context, std::move(json)); };
  // The locked pointer keeps the window object alive until the handler ends, even when the
  // operation is shell:window_close.
  std::shared_ptr<BridgeWindow> window = connection->window.lock();
  if (!window) {
    reply_with(bridge_shell_error("the page is gone"));
    return TRUE;
  }
  const char* page = webkit_web_view_get_uri(window->web_view());
  if (page == nullptr || !is_app_page(page)) {
    reply_with(bridge_shell_error("messages are accepted only from the app's own pages"));
    return TRUE;
  }
  // A value with no JSON form may give null. It is read as empty text, which the parser refuses,
  // so the page still gets an error.
  gchar* text = jsc_value_to_json(value, 0);
  auto request = parse_bridge_request(text != nullptr ? text : "");
  g_free(text);
  if (!request) {
    reply_with(bridge_shell_error(request.error()));
    return TRUE;
  }
  // Tested before the dispatcher is looked at, so shell operations work even while program
  // commands are still being held.
  if (request->cmd.starts_with(kShellOpPrefix)) {
    auto result = self->shell_operation(*window, *request);
    reply_with(result ? bridge_value(*result) : bridge_shell_error(result.error()));
    return TRUE;
  }
  if (self->dispatcher_ == nullptr) {
    // The page asked before set-up has opened the store: its command runs once set-up has.
    self->held_calls_.push_back({window, window->page_generation(), std::move(*request), pending});
    return TRUE;
  }
  self->dispatch(window, std::move(*request), pending);
  return TRUE;
}

// dispatcher_ is set before the loop because dispatch uses it. The exchange empties the member
// first, so the loop walks a list of its own that nothing else can change meanwhile.
void BridgeDispatch::start(ipc::Dispatcher& dispatcher) {
  dispatcher_ = &dispatcher;
  for (auto& held : std::exchange(held_calls_, {})) {
    auto window = held.window.lock();
    if (window && window->shows_page(held.generation)) {
      dispatch(window, std::move(held.request), held.pending);
    } else {
      answer(alive_, held.pending.reply, held.pending.context, bridge_shell_error("the page is gone"));
    }
  }
}

// Needs dispatcher_ to be set. The call it builds carries everything needed to answer later, so
// nothing here waits for the command to finish.
void BridgeDispatch::dispatch(const std::shared_ptr<BridgeWindow>& window, BridgeRequest request,
                              PendingReply pending) {
  // The channel opener may outlive the window. A shared pointer in it would keep a closed window
  // alive for as long as the command holds the call.
  std::weak_ptr<const ChannelWindow> weak = window;
  // Fixed now, so that a channel opened later belongs to the page that made the call and not to
  // one loaded since.
  std::uint64_t generation = window->page_generation();
  ipc::Call call;
  call.name = request.cmd;
  call.args = std::move(request.args);
  call.window = window->window_label();
  call.resolver = ipc::Resolver([alive = alive_, pending](ipc::Reply reply_value) {
    answer(alive, pending.reply, pending.context, bridge_answer(reply_value));
  });
  // For {"__channel": 4} this makes a channel that sends under id 4; for {"__channel": 0} or plain
  // data it gives null.
  call.open_channel = [alive = alive_, weak, generation](const nlohmann::json& reference) -> ipc::ChannelPtr {
    auto id = channel_reference(reference);
    if (!id) return nullptr;
    return std::make_shared<ipc::Channel>(std::make_shared<PageChannel>(alive, weak, generation, *id));
  };
  // When the dispatcher does not take the call, the reply is given here; otherwise the page would
  // wait for an answer indefinitely.
  if (!dispatcher_->invoke_dispatch(call)) {
    call.resolver.answer(ipc::Reply::of_shell_error(fmt::format("command {} not found", call.name)));
  }
}

// The result is JSON or plain error text, which the caller wraps as `ok` or `err`. `return
// nullptr` is a success holding JSON null, so the page receives {"ok":null}.
std::expected<nlohmann::ordered_json, std::string> BridgeDispatch::shell_operation(BridgeWindow& window,
                                                                                   const BridgeRequest& request) {
  const std::string& op = request.cmd;
  auto text_arg = [&](const char* key) -> std::expected<std::string, std::string> {
    auto value = core::required_string(request.args, key);
    if (!value) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, op, value.error().message()));
    return *value;
  };
  // Writing out and parsing again converts between the two JSON types. `args` already sorts its
  // keys, so {"b":1,"a":2} goes out with `a` first. A missing payload becomes null.
  auto payload_arg = [&]() -> nlohmann::ordered_json {
    if (!request.args.contains("payload")) return nullptr;
    return nlohmann::ordered_json::parse(request.args["payload"].dump());
  };
  if (op == "shell:app_version") return nlohmann::ordered_json(std::string(kAppVersion));
  if (op == "shell:autostart_is_enabled") {
    auto enabled = services_.autostart.is_enabled();
    if (!enabled) return std::unexpected(enabled.error().display());
    return nlohmann::ordered_json(*enabled);
  }
  if (op == "shell:autostart_enable" || op == "shell:autostart_disable") {
    auto done = op == "shell:autostart_enable" ? services_.autostart.enable() : services_.autostart.disable();
    if (!done) return std::unexpected(done.error().display());
    return nullptr;
  }
  if (op == "shell:open_url") {
    auto url = text_arg("url");
    if (!url) return std::unexpected(url.error());
    if (auto opened = services_.opener.open_url(*url); !opened) return std::unexpected(opened.error().message());
    return nullptr;
  }
  if (op == "shell:events_ready") {
    window.page_listens();
    return nullptr;
  }
  if (op == "shell:emit") {
    auto event = text_arg("event");
    if (!event) return std::unexpected(event.error());
    services_.events.emit_all(*event, payload_arg());
    return nullptr;
  }
  if (op == "shell:emit_to") {
    auto target = text_arg("target");
    if (!target) return std::unexpected(target.error());
    auto event = text_arg("event");
    if (!event) return std::unexpected(event.error());
    services_.events.emit_to(*target, *event, payload_arg());
    return nullptr;
  }
  // Operations from here on act on the window whose page asked; the request has no way to name
  // another.
  GtkWindow* gtk_window = window.gtk_window();
  if (op == "shell:window_minimize") {
    gtk_window_iconify(gtk_window);
    return nullptr;
  }
  if (op == "shell:window_toggle_maximize") {
    // Maximizing is a request to the window manager, which may act on it later, so the answer does
    // not report the new state. The page can ask with shell:window_is_maximized.
    if (gtk_window_is_maximized(gtk_window)) {
      gtk_window_unmaximize(gtk_window);
    } else {
      gtk_window_maximize(gtk_window);
    }
    return nullptr;
  }
  // gboolean is an int; without the cast the page would receive 1 or 0 instead of true or false.
  if (op == "shell:window_is_maximized")
    return nlohmann::ordered_json(static_cast<bool>(gtk_window_is_maximized(gtk_window)));
  if (op == "shell:window_is_active") return nlohmann::ordered_json(static_cast<bool>(gtk_window_is_active(gtk_window)));
  if (op == "shell:window_close") {
    window.close();
    return nullptr;
  }
  if (op == "shell:window_start_drag") {
    start_move_drag(gtk_window);
    return nullptr;
  }
  return std::unexpected(fmt::format("command {} not found", op));
}

}  // namespace tavrin::shell
