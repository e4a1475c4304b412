#pragma once

// The built web front end (ui/), compiled into the executable, and what the app scheme needs to
// serve it.
//
// Thread-safe: the table is constant data; lookups never block and allocate nothing. Returned
// views point into static storage and stay valid for the life of the process.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tavrin::shell::assets {

// One embedded file of the built front end.
struct Asset {
  std::span<const std::byte> bytes;
  // A full Content-Type value ("text/html; charset=utf-8"), chosen from the file's extension;
  // application/octet-stream for an unknown extension.
  std::string_view content_type;
};

// Looks up a file by its path below the page root, already percent-decoded: "/" and "" give
// index.html, "/assets/index-1a2b.js" or "assets/index-1a2b.js" that script. A query string or
// fragment must be removed by the caller. Returns nullopt for a path that is not embedded,
// including anything with "." or ".." segments or a backslash.
std::optional<Asset> find_asset(std::string_view path);

// Every embedded path (without a leading "/"), sorted.
std::span<const std::string_view> asset_paths();

// The content type for a file name, by its extension.
std::string_view content_type_for(std::string_view file_name);

// The page's Content-Security-Policy, sent as a header on every response of the app scheme
// (frame-ancestors works only as a header). Scripts only from the page itself; styles from
// itself and inline; images from itself, data URLs, vund-cid and any http or https address;
// fonts from itself and data URLs; no connections elsewhere; no plug-ins; no base or form
// target elsewhere; no framing. Its frames may be sent to web and mail addresses: a link followed
// in a message frame then reaches the shell's navigation policy, which refuses every such
// navigation and hands the link to the page; blocked here instead, it would reload the frame and
// nothing would learn of the click.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: vund-cid: http: https:; font-src 'self' data:; connect-src 'self'; "
    "frame-src 'self' http: https: mailto:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

}  // namespace tavrin::shell::assets
