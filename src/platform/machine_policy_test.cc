/*
 * Runs the policy reader over a table of folder layouts, each built in its own temporary root. A
 * case gives a function that prepares the key's path and either the expected value or the expected
 * error code.
 */
#include "platform/machine_policy.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

TEST(MachinePolicy, OneReaderForEveryPolicyValue) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& key)> lay;  // prepares <root>/Key
    bool key_found;
    std::optional<std::string> text;
    const char* error_code;  // nullptr: read without error
  };
  // Makes the common layout, a key folder with one value file. The returned function holds its own
  // copy of the bytes, since it runs after this call has ended.
  auto value = [](std::string bytes) {
    return [bytes](const fs::path& key) {
      fs::create_directories(key);
      tavrin::testing::write_file(key / "Value", bytes);
    };
  };
  // Strings with NULs are given an explicit length, as the literal would otherwise end at the
  // first one. "a\xff" and "b" are separate literals because the b would be read as another hex
  // digit. The size cases sit on both sides of the limit: 1048576 bytes are accepted, 1048577 are
  // not.
  const Case kCases[] = {
      {"no key", [](const fs::path&) {}, false, std::nullopt, nullptr},
      {"key without value", [](const fs::path& key) { fs::create_directories(key); }, true, std::nullopt, nullptr},
      {"plain text", value("{\"a\":1}\n"), true, "{\"a\":1}\n", nullptr},
      {"trailing NULs", value(std::string("{}\0\0\0", 5)), true, "{}", nullptr},
      {"NUL inside stays", value(std::string("a\0b\0", 4)), true, std::string("a\0b", 3), nullptr},
      {"invalid UTF-8 replaced", value("a\xff" "b\xc3"), true, "a\xef\xbf\xbd" "b\xef\xbf\xbd", nullptr},
      {"empty value", value(""), true, "", nullptr},
      {"largest value", value(std::string(kMaxMachinePolicyFileBytes, 'x')), true,
       std::string(kMaxMachinePolicyFileBytes, 'x'), nullptr},
      {"too large", value(std::string(kMaxMachinePolicyFileBytes + 1, 'x')), false, std::nullopt, "io"},
      {"key is a file", [](const fs::path& key) { tavrin::testing::write_file(key, "x"); }, false, std::nullopt, "io"},
      {"value is a folder", [](const fs::path& key) { fs::create_directories(key / "Value"); }, false, std::nullopt,
       "io"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tavrin::testing::TempDir root{"tavrin-policy"};
    // The root exists at this point but Key doesn't, so a layout that does nothing stands for a
    // missing key.
    c.lay(root.path() / "Key");
    auto read = read_machine_policy(root.path(), "Key", "Value");
    // For error cases key_found and text in the table are only fillers and aren't compared.
    if (c.error_code != nullptr) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code(), c.error_code) << read.error().debug();
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(read->key_found, c.key_found);
    EXPECT_EQ(read->text, c.text);
  }
}

}  // namespace
}  // namespace tavrin::platform
