// The web view's side of the two URI schemes (what they answer is shell/schemes.h): registers them
// on a web context and turns each request's SchemeResponse into the web view's response.
//
// Thread contract: UI thread only. Inline images are read on the command pool; their answers reach
// the web view through the UI thread, and only while `alive` holds.
// Ownership: the handlers must outlive the web context they are registered on; they borrow the
// managed state and the pool given to serve_images, which outlive them.
#pragma once

#include <utility>

#include "shell/post_idle.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace tavrin::core {
class CommandPool;
}  // namespace tavrin::core

namespace tavrin::state {
class AppState;
}  // namespace tavrin::state

namespace tavrin::shell {

class SchemeHandlers {
 public:
  explicit SchemeHandlers(Alive alive) : alive_(std::move(alive)) {}
  SchemeHandlers(const SchemeHandlers&) = delete;
  SchemeHandlers& operator=(const SchemeHandlers&) = delete;

  // Registers tavrin-app and vund-cid on `context`, both as secure and CORS-enabled schemes.
  void register_on(WebKitWebContext* context);

  // Inline images are served from `state`'s store and data folder, read on `pool`; until then
  // every vund-cid request is answered 404.
  void serve_images(state::AppState& state, core::CommandPool& pool) {
    state_ = &state;
    pool_ = &pool;
  }

 private:
  static void on_cid_request(WebKitURISchemeRequest* request, gpointer data);

  Alive alive_;
  state::AppState* state_ = nullptr;
  core::CommandPool* pool_ = nullptr;
};

}  // namespace tavrin::shell
