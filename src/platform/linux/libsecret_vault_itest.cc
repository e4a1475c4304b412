// The libsecret vault against a real gnome-keyring on a private session bus.
#include "platform/linux/libsecret_vault.h"

#include <array>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "support/keyring.h"

namespace tavrin::platform {
namespace {

using tavrin::testing::is_isolated_child;
using tavrin::testing::run_isolated_child;

// What another Secret Service client sees under our attributes.
std::string secret_tool_lookup(const std::string& name) {
  // `name` goes between single quotes in a shell command, so it must not contain one. The error
  // output is dropped, and a lookup that finds nothing gives an empty string. Into a pipe
  // secret-tool prints the secret without a newline, so callers can compare the whole text.
  std::string command = "secret-tool lookup service Tavrin name '" + name + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 256> buffer;
  while (auto n = fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

// Follows one entry from missing through stored, replaced and removed to removed again.
TEST(LibsecretVault, StoresLoadsReplacesAndDeletes) {
  tavrin::testing::use_private_keyring();
  LibsecretVault vault;
  const std::string name = "mail:3f7c0a52-account";

  // Two layers are checked: the outer has_value says that the call succeeded, the inner one
  // whether there is an entry.
  auto missing = vault.read(name);
  ASSERT_TRUE(missing.has_value()) << missing.error().debug();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(vault.write(name, "first password"));
  auto first = vault.read(name);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value_or(""), "first password");
  // Reading through a second client pins the attribute names and values; changing either in the
  // vault would orphan stored entries and fail here.
  EXPECT_EQ(secret_tool_lookup(name), "first password");

  // Replacing keeps one item: the lookup sees the new text only.
  const std::string second_text = "\x01vund-chunks-v1:b:3 and \xF0\x9F\x94\x91 text";
  // The text holds a control byte and a four-byte UTF-8 sequence, so it must come back byte for
  // byte.
  ASSERT_TRUE(vault.write(name, second_text));
  auto second = vault.read(name);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->value_or(""), second_text);

  ASSERT_TRUE(vault.remove(name));
  auto gone = vault.read(name);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(vault.remove(name)) << "removing a missing entry succeeds";
}

// One name is a prefix of the other. Attributes match as whole strings, so removing "mail:a#a1"
// must leave "mail:a" in place.
TEST(LibsecretVault, EntriesWithDifferentNamesStayApart) {
  tavrin::testing::use_private_keyring();
  LibsecretVault vault;
  ASSERT_TRUE(vault.write("mail:a", "alpha"));
  ASSERT_TRUE(vault.write("mail:a#a1", "piece"));
  ASSERT_TRUE(vault.remove("mail:a#a1"));
  auto kept = vault.read("mail:a");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->value_or(""), "alpha");
}

// Runs the three operations against a vault whose keyring can't be used and expects the same error
// code from each. The read case discards its value so that it fits the common Result<void>
// signature.
void expect_unavailable(SecretVault& vault) {
  struct Case {
    const char* name;
    std::function<core::Result<void>()> call;
  };
  const Case kCases[] = {
      {"read", [&]() -> core::Result<void> { TV_TRY(vault.read("mail:x")); return core::ok(); }},
      {"write", [&] { return vault.write("mail:x", "secret"); }},
      {"remove", [&] { return vault.remove("mail:x"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_other("secrets_unavailable")) << result.error().debug();
    EXPECT_TRUE(result.error().message().starts_with("credential store: ")) << result.error().message();
  }
}

// A locked keyring hides its items without an error; the vault must not take that for "no entry".
TEST(LibsecretVault, LockedKeyringIsUnavailable) {
  // The parent only starts the child process and checks its exit code; the child takes the other
  // path and runs the test body. A process of its own matters because libsecret stays with the
  // first session bus it connects to, and the locked keyring can't affect other tests.
  if (!is_isolated_child()) {
    EXPECT_EQ(run_isolated_child(), 0);
    return;
  }
  auto& keyring = tavrin::testing::use_private_keyring();
  LibsecretVault vault;
  // Stored while the keyring is still open, so there is a real entry for the lock to hide.
  ASSERT_TRUE(vault.write("mail:x", "secret"));
  keyring.lock_default_collection();
  expect_unavailable(vault);
}

TEST(LibsecretVault, BusWithoutSecretServiceIsUnavailable) {
  if (!is_isolated_child()) {
    EXPECT_EQ(run_isolated_child(), 0);
    return;
  }
  // Must come before the first vault call, which is when libsecret connects to the bus.
  tavrin::testing::use_private_bus_without_keyring();
  LibsecretVault vault;
  expect_unavailable(vault);
}

}  // namespace
}  // namespace tavrin::platform
