// The shell's end of the page ↔ native bridge (contract in ui/BRIDGE.md) on WebKitGTK: takes the
// messages a window's page posts to the bridge's handler and answers each through the reply it
// carries. Only the app's own pages are heard; the shell's own operations ("shell:…") are answered
// here, and program commands go to the dispatcher, those sent before set-up opened the store once
// it has.
//
// Thread contract: UI thread only; answers given on other threads (a pooled command's) reach the
// page through the UI thread, and only while `alive` holds.
// Ownership: the dispatch borrows the services and the dispatcher, which outlive the windows it is
// connected to; each connection holds its window weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/bridge.h"
#include "shell/page_channel.h"
#include "shell/post_idle.h"

namespace tavrin::ipc {
class Dispatcher;
class EventSink;
}  // namespace tavrin::ipc

namespace tavrin::platform {
class Autostart;
class Opener;
}  // namespace tavrin::platform

namespace tavrin::shell {

// A window whose page talks to the shell over the bridge.
class BridgeWindow : public ChannelWindow {
 public:
  // The window's label ("main", "compose-<id>", …), the caller named to commands.
  virtual const std::string& window_label() const = 0;
  // The generation of the page the window shows now (see ChannelWindow::shows_page).
  virtual std::uint64_t page_generation() const = 0;
  virtual GtkWindow* gtk_window() const = 0;
  // The page listens for events from now on; those held for it are handed over first.
  virtual void page_listens() = 0;
  // Closes the window as its close button does.
  virtual void close() = 0;

 protected:
  ~BridgeWindow() = default;
};

// What the shell's own operations act on.
struct BridgeServices {
  platform::Autostart& autostart;
  platform::Opener& opener;
  ipc::EventSink& events;
};

class BridgeDispatch {
 public:
  BridgeDispatch(Alive alive, BridgeServices services);
  ~BridgeDispatch();
  BridgeDispatch(const BridgeDispatch&) = delete;
  BridgeDispatch& operator=(const BridgeDispatch&) = delete;

  // Hears the bridge's handler of `content`, the user content manager of `window`'s web view.
  // Answers the signal handler's id: the window disconnects it when it goes.
  gulong connect(WebKitUserContentManager* content, std::weak_ptr<BridgeWindow> window);

  // Program commands go to `dispatcher` from now on. The commands held until now run first, in
  // the order they came; a page that has gone or loaded anew meanwhile is answered as any page
  // that is gone.
  void start(ipc::Dispatcher& dispatcher);

 private:
  struct PendingReply;
  struct HeldCall;
  struct Connection;

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  void dispatch(const std::shared_ptr<BridgeWindow>& window, BridgeRequest request, PendingReply pending);
  std::expected<nlohmann::ordered_json, std::string> shell_operation(BridgeWindow& window,
                                                                     const BridgeRequest& request);

  Alive alive_;
  BridgeServices services_;
  ipc::Dispatcher* dispatcher_ = nullptr;
  // Commands a page sent before set-up had opened the store.
  std::vector<HeldCall> held_calls_;
};

}  // namespace tavrin::shell
