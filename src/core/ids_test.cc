/*
 * Checks the shape of generated identifiers character by character, then their distinctness over
 * 200 draws.
 */
#include "core/ids.h"

#include <set>

#include <gtest/gtest.h>

namespace tavrin::core {
namespace {

bool is_v4_text(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a missing dash and for one in the wrong place.
    if (dash != (id[i] == '-')) return false;
    if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(IdsTest, NewUuidsAreVersion4TextAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(is_v4_text(id)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so one collision would leave 199.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tavrin::core
