/*
 * Runs scripts of the embedded front end in a web view and reports a yes or no to a callback. Each
 * when_ function packs its arguments into a GVariant dictionary and passes it to run_page_script,
 * which hands WebKit the script's cached body and returns without waiting. The completion callback
 * later turns the script's result into a bool for the caller's function.
 */
#include "shell/page_scripts.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "shell/assets/assets.h"

namespace tavrin::shell {

namespace {

// Where the front end's build leaves a page script's exports (ui/vite.config.ts).
constexpr std::string_view kExportsName = "tavrinPageScript";

// The newline keeps a line comment at the end of the file from swallowing the call. WebKit runs
// the text as the body of an async function, which is why it may use return and await at the top
// level. The script goes in as a format argument, so its own braces are left alone.
std::string load_body(PageScript script) {
  const std::string_view path = page_script_asset(script);
  auto asset = assets::find_asset(path);
  if (!asset) core::fatal(fmt::format("the embedded front end lacks {}", path));
  const std::string_view text(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
  return fmt::format("{}\nreturn await {}.run(params);", text, kExportsName);
}

// Runs `script` with `params` (a floating a{sv} of numbers and strings) in the view's page and
// calls `answered` with whether it returned true.
void run_page_script(WebKitWebView* view, PageScript script, GVariant* params,
                     std::function<void(bool)> answered) {
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  // The key becomes the name of the variable that the body passes to run(). Inserting the floating
  // variant takes it over, so callers need not release it.
  g_variant_dict_insert_value(&arguments, "params", params);
  const std::string_view body = page_script_body(script);
  webkit_web_view_call_async_javascript_function(
      view, body.data(), static_cast<gssize>(body.size()), g_variant_dict_end(&arguments), nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap copy of the callback made for this call, so it is freed on both
        // paths below.
        std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          core::logger("vund_lib::shell")->debug("page script failed: {}", error != nullptr ? error->message : "");
          g_clear_error(&error);
          (*done)(false);
          return;
        }
        // The type is checked first because jsc_value_to_boolean converts by JavaScript's
        // truthiness: a script returning the string "no" would otherwise count as true.
        const bool yes = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        g_object_unref(value);
        (*done)(yes);
      },
      new std::function<void(bool)>(std::move(answered)));
}

}  // namespace

std::string_view page_script_asset(PageScript script) {
  switch (script) {
    case PageScript::painted:
      return "page-scripts/painted.js";
    case PageScript::press_seen:
      return "page-scripts/pressSeen.js";
    case PageScript::caret_in_field:
      return "page-scripts/caretInField.js";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

std::string_view page_script_body(PageScript script) {
  // Built on the first call and kept, so the returned views stay valid while the program runs. The
  // order must match the PageScript enumerators, whose values are the indexes below. All three
  // load together: one missing file is fatal whichever script is asked for first.
  static const std::array<std::string, 3> kBodies = {load_body(PageScript::painted),
                                                     load_body(PageScript::press_seen),
                                                     load_body(PageScript::caret_in_field)};
  return kBodies[static_cast<std::size_t>(script)];
}

void when_painted(WebKitWebView* view, const char* selector, Coverage coverage,
                  std::function<void(bool)> painted) {
  GVariantDict params;
  g_variant_dict_init(&params, nullptr);
  g_variant_dict_insert(&params, "selector", "s", selector);
  // (Arguments can be numbers, strings, arrays and dictionaries, not booleans.)
  g_variant_dict_insert(&params, "onTop", "i", coverage == Coverage::on_top ? 1 : 0);
  run_page_script(view, PageScript::painted, g_variant_dict_end(&params), std::move(painted));
}

namespace {

// Runs the script that waits for a press, a release (`waits_for` "release") or the keys typed
// before now (`waits_for` "keys"; x and y unused).
void run_press_seen(WebKitWebView* view, std::chrono::milliseconds free_limit, double x, double y,
                    const char* waits_for, std::function<void(bool)> seen) {
  GVariantDict params;
  g_variant_dict_init(&params, nullptr);
  // The "i" format reads a 32-bit integer from the variable arguments, so the wider count has to
  // be cast; a limit must fit in that range.
  g_variant_dict_insert(&params, "limit", "i", static_cast<gint32>(free_limit.count()));
  g_variant_dict_insert(&params, "x", "d", x);
  g_variant_dict_insert(&params, "y", "d", y);
  // The string is itself the parameter's name. With null neither "release" nor "keys" is set,
  // which is how a plain press is asked for.
  if (waits_for != nullptr) g_variant_dict_insert(&params, waits_for, "i", 1);
  run_page_script(view, PageScript::press_seen, g_variant_dict_end(&params), std::move(seen));
}

}  // namespace

void when_press_seen(WebKitWebView* view, PointerStep step, double x, double y,
                     std::chrono::milliseconds free_limit, std::function<void(bool)> seen) {
  run_press_seen(view, free_limit, x, y, step == PointerStep::release ? "release" : nullptr, std::move(seen));
}

void when_keys_in(WebKitWebView* view, std::chrono::milliseconds free_limit, std::function<void(bool)> seen) {
  run_press_seen(view, free_limit, 0, 0, "keys", std::move(seen));
}

void when_caret_in_field(WebKitWebView* view, std::chrono::milliseconds limit, std::function<void(bool)> ready) {
  GVariantDict params;
  g_variant_dict_init(&params, nullptr);
  // Here the limit is the whole time allowed, whereas the press script's counts time the page is
  // free.
  g_variant_dict_insert(&params, "limit", "i", static_cast<gint32>(limit.count()));
  run_page_script(view, PageScript::caret_in_field, g_variant_dict_end(&params), std::move(ready));
}

}  // namespace tavrin::shell
