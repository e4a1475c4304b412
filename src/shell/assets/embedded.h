#pragma once

// The table that the build generates from the front end's output folder (assets_data.cc).
// Internal to this library.

#include <cstddef>
#include <string_view>

namespace tavrin::shell::assets::detail {

struct EmbeddedFile {
  std::string_view path;  // below the page root, no leading "/"
  const unsigned char* data;
  std::size_t size;
};

// Sorted by path (byte order).
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace tavrin::shell::assets::detail
