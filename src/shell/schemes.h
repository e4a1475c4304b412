// What the two URI schemes of the web view answer, independent of the web view:
//   tavrin-app://localhost/<path>            the embedded front end
//   vund-cid://localhost/<message id>/<cid>  an inline image of a stored message
// The shell's GTK side turns a SchemeResponse into the web view's response.
//
// Thread contract: pure functions, except respond_cid_image, which reads the store (reader
// connection, blocking) and a cached file; call it off the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.h"

namespace tavrin::shell {

inline constexpr std::string_view kAppScheme = "tavrin-app";
inline constexpr std::string_view kAppOrigin = "tavrin-app://localhost";
inline constexpr std::string_view kCidScheme = "vund-cid";

// The policy sent with every inline image: the bytes are never a document that can run script,
// even when opened on their own.
inline constexpr std::string_view kCidContentSecurityPolicy = "default-src 'none'; sandbox";

struct SchemeResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header (case-sensitive name), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

SchemeResponse not_found();

// Decodes "%" followed by two hexadecimal digits into that byte; any other byte (a "%" without
// two hexadecimal digits after it included) is copied. Invalid UTF-8 in the result becomes
// U+FFFD.
std::string percent_decode(std::string_view encoded);

// The front end's file for a request path (percent-encoded, query and fragment already removed
// or not): 200 with its bytes, Content-Type, nosniff and the page's security policy; 404 for a
// path that is not embedded (".." segments included).
SchemeResponse serve_app_request(std::string_view path);

// The message id and decoded content id of a vund-cid path ("/42/part%40example"; any number of
// leading slashes); nothing when the path has no "/" after the id or the id is not a signed
// 64-bit decimal number.
std::optional<std::pair<std::int64_t, std::string>> parse_cid_path(std::string_view path);

// The content type an inline part is served with: its own type (lower-cased, parameters dropped)
// when it is a raster image type, otherwise application/octet-stream. Mail decides the declared
// type, and an HTML or SVG part served as such would run the mail's script in the app's origin.
std::string served_image_type(const std::optional<std::string>& mime_type);

// Looks the part up (reader connection, slow-read label "cid_image") and answers 200 with the
// cached file's bytes, served_image_type, nosniff, kCidContentSecurityPolicy and access for the
// app origin; 404 when the lookup fails, finds no part, the part has no cached file, the file lies
// outside `data_dir` or cannot be read.
SchemeResponse respond_cid_image(store::Db& db, const std::filesystem::path& data_dir, std::int64_t message_id,
                                 const std::string& content_id);

}  // namespace tavrin::shell
