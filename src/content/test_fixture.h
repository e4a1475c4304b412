// Reading the small message files under tests/data/content/ in this folder's tests.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace tavrin::content::testing
