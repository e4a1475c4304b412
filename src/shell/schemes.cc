/*
 * Builds the answers for both schemes as plain values, with no web view involved. An app path is
 * cut, decoded and looked up among the embedded assets; an image path is split by parse_cid_path,
 * and its two halves then go to respond_cid_image, which finds the part, reads its cached file and
 * labels it through served_image_type. Failures on either route collapse into the same bare 404,
 * so a caller cannot tell their causes apart.
 */
#include "shell/schemes.h"

#include <array>
#include <iterator>

#include "core/unicode.h"
#include "shell/assets/assets.h"
#include "shell/links/deep_link.h"
#include "mailbox/reads.h"
#include "store/stored_files.h"

namespace tavrin::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Entries must be lower case, because served_image_type lowers the declared type before comparing.
constexpr std::array<std::string_view, 10> kRasterImageTypes{
    "image/png", "image/jpeg", "image/pjpeg", "image/gif",    "image/webp",
    "image/bmp", "image/avif", "image/apng",  "image/x-icon", "image/vnd.microsoft.icon"};


}  // namespace

// The view points into this response's own headers, so it must not outlive them; if a name is
// repeated, the first one wins.
std::optional<std::string_view> SchemeResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

SchemeResponse not_found() { return SchemeResponse{}; }

std::string percent_decode(std::string_view encoded) {
  std::string bytes;
  bytes.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Both digits must lie inside the input: in "%4" the test is 0 + 2 < 2, so the "%" is copied
    // as it stands.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      int hi = hex_value(encoded[i + 1]);
      int lo = hex_value(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(encoded[i]);
  }
  // UTF-8 is checked only after all bytes are joined, since one character may be spread over
  // several escapes.
  return core::decode_utf8_lossy(bytes);
}

SchemeResponse serve_app_request(std::string_view path) {
  // The cut comes before decoding, so an escaped "%3F" stays part of the file's path.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  auto asset = assets::find_asset(percent_decode(path));
  if (!asset) return not_found();
  SchemeResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", std::string(asset->content_type)},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Content-Security-Policy", std::string(assets::kContentSecurityPolicy)}};
  response.body.assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
  return response;
}

std::optional<std::pair<std::int64_t, std::string>> parse_cid_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Splitting at the first slash of the still encoded path lets the content id hold slashes:
  // "42/a%2Fb/c" gives 42 and "a/b/c".
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto id = parse_signed_decimal(path.substr(0, slash));
  if (!id) return std::nullopt;
  return std::pair{*id, percent_decode(path.substr(slash + 1))};
}

std::string served_image_type(const std::optional<std::string>& mime_type) {
  if (mime_type) {
    std::string_view type = *mime_type;
    // Without a ";" find gives npos and substr keeps the whole string; "IMAGE/JPEG; name=a.jpg"
    // becomes "IMAGE/JPEG" here.
    type = core::trim(type.substr(0, type.find(';')));
    std::string lower = core::ascii_lower(type);
    // Only an exact match is returned, so text from the mail cannot reach the Content-Type header
    // beyond the listed names.
    for (auto allowed : kRasterImageTypes) {
      if (lower == allowed) return lower;
    }
  }
  return "application/octet-stream";
}

SchemeResponse respond_cid_image(store::Db& db, const std::filesystem::path& data_dir, std::int64_t message_id,
                                 const std::string& content_id) {
  auto part = mailbox::load_cid_image_part(db, message_id, content_id);
  // Three layers are checked in order: the lookup worked, it found a part, and that part has a
  // cached file.
  if (!part || !*part || !(*part)->cache_path) return not_found();
  auto bytes = store::read_stored_file(data_dir, *(*part)->cache_path);
  if (!bytes || !*bytes) return not_found();
  SchemeResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", served_image_type((*part)->mime_type)},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Content-Security-Policy", std::string(kCidContentSecurityPolicy)},
                      {"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
  response.body = std::move(**bytes);
  return response;
}

}  // namespace tavrin::shell
