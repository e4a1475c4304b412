// The scripts the shell runs in its windows' pages to learn when the page is ready for something:
// painted, has seen a press or a release of a pointer button, has the caret in a text field. Each
// is a file of the front end (ui/src/pageScripts/<name>.ts, tested there), which its build compiles
// on its own into page-scripts/<name>.js of the embedded front end; the shell runs that text.
//
// Thread contract: the UI thread. Each `answered` runs once, on the UI thread, with false also
// when the script failed (the page went away, an error in the page).
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace tavrin::shell {

enum class PageScript { painted, press_seen, caret_in_field };

// The embedded file of `script` below the page root ("page-scripts/painted.js").
std::string_view page_script_asset(PageScript script);

// The body of the async function that runs `script` with its parameters: the file's text, then
// the call of its `run(params)`. A build whose front end lacks the file is fatal.
std::string_view page_script_body(PageScript script);

// Whether the element waited for may be covered by another (the main window builds its booted
// frame under the launch splash): `on_top` waits until its centre shows the element itself.
enum class Coverage { any, on_top };

// Calls `painted` once the page just loaded has painted an element that matches `selector`
// within the page's root (and on top, as `coverage` asks): after the page's first contentful
// paint and the frame rendered after the element came. A hidden window renders no frames, so the
// call follows its first showing. `painted` learns whether the page is the program's (it has the
// root; an error page has not, and is answered at once).
void when_painted(WebKitWebView* view, const char* selector, Coverage coverage,
                  std::function<void(bool)> painted);

// A press of a pointer button, or its release.
enum class PointerStep { press, release };

// Calls `seen` once the page has seen the press (or release) of a pointer button at (x, y) of the
// view (true; at once for one on a message frame; a release's click has run by then), or once the
// page has been free for `free_limit` without seeing it (false).
void when_press_seen(WebKitWebView* view, PointerStep step, double x, double y,
                     std::chrono::milliseconds free_limit, std::function<void(bool)> seen);

// Calls `seen` once the page has handled every key the view was given before now (true: the
// release of a key without keysym that the caller sends the view right after this call has reached
// the page; at once while a message frame has the keyboard), or once the page has been free for
// `free_limit` without it (false).
void when_keys_in(WebKitWebView* view, std::chrono::milliseconds free_limit, std::function<void(bool)> seen);

// Calls `ready` once the page has the caret in a text field or shows a view that takes keys
// without one (true), or once `limit` has passed without it (false).
void when_caret_in_field(WebKitWebView* view, std::chrono::milliseconds limit,
                         std::function<void(bool)> ready);

}  // namespace tavrin::shell
