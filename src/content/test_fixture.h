// Helpers of this folder's tests: the small message files under tests/data/content/ and text
// builders.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace tavrin::content::testing {

inline std::string fixture_path(const std::string& name) {
  return std::string(TAVRIN_TEST_DATA_DIR) + "/content/" + name;
}

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `piece` written `times` times.
inline std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

}  // namespace tavrin::content::testing
