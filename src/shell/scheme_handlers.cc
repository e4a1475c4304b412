/*
 * Answers the web view's requests for the two schemes. An app request is looked up and finished
 * inside its callback, while an inline image makes a round trip: its path is parsed here, a pool
 * job reads the bytes, and post_idle brings the answer back to be finished. Both routes end in
 * finish_scheme_request, where a SchemeResponse becomes WebKit objects. The schemes can be
 * registered before serve_images is called, because the image handler looks at state_ anew on
 * every request.
 */
#include "shell/scheme_handlers.h"

#include <string>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "core/pool.h"
#include "shell/schemes.h"
#include "state/app_state.h"

namespace tavrin::shell {

namespace {

// g_bytes_new copies the body, so `response` may go away once this returns, even if WebKit reads
// the stream later.
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status),
                                        response.status == 200 ? "OK" : "Not Found");
  if (auto type = response.header("Content-Type")) {
    webkit_uri_scheme_response_set_content_type(r, std::string(*type).c_str());
  }
  // The headers given here replace every header of the response, Content-Type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes over `headers`, so unlike the three objects below it gets no unref here.
  webkit_uri_scheme_response_set_http_headers(r, headers);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  finish_scheme_request(request, serve_app_request(path != nullptr ? path : "/"));
}

}  // namespace

void SchemeHandlers::register_on(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), &on_app_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kCidScheme).c_str(), &SchemeHandlers::on_cid_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto scheme : {kAppScheme, kCidScheme}) {
    std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
}

void SchemeHandlers::on_cid_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<SchemeHandlers*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto parsed = parse_cid_path(path != nullptr ? path : "/");
  // serve_images sets state_ and pool_ together, so testing state_ also covers the pool used
  // below.
  if (!parsed || self->state_ == nullptr) {
    finish_scheme_request(request, not_found());
    return;
  }
  // The request has to outlast this callback; the reference is given back after the posted answer
  // has finished it.
  g_object_ref(request);
  // The captures are filled here on the UI thread, so the job never reads the handlers' fields
  // from a pool thread.
  self->pool_->submit([db = self->state_->db, data_dir = self->state_->data_dir, alive = self->alive_, request,
                       id = parsed->first, cid = std::move(parsed->second)]() mutable {
    SchemeResponse response = respond_cid_image(db, data_dir, id, cid);
    post_idle(alive, [request, response = std::move(response)] {
      finish_scheme_request(request, response);
      g_object_unref(request);
    });
  });
}

}  // namespace tavrin::shell
