// The credential helpers over the desktop's Secret Service (a private gnome-keyring).
#include "accounts/secrets.h"

#include <gtest/gtest.h>

#include "platform/linux/libsecret_vault.h"
#include "support/keyring.h"

namespace tavrin::accounts {
namespace {

TEST(SecretsOverKeyring, ChunkedAndPlainSecretsRoundTrip) {
  // Comes before the vault is obtained, so that the test works on the private keyring.
  testing::use_private_keyring();
  auto& vault = platform::system_secret_vault();
  const std::string name = "mail:5d1e9a70";
  // 3000 ASCII characters are cut into 1200, 1200 and 600, hence the count of 3 expected in the
  // manifest below.
  const std::string long_secret(3000, 'r');

  ASSERT_TRUE(store_secret(vault, name, long_secret));
  auto loaded = load_secret(vault, name);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(loaded->value_or(""), long_secret);
  auto main_entry = vault.read(name);
  ASSERT_TRUE(main_entry);
  EXPECT_EQ(main_entry->value_or(""), chunk_manifest('a', 3));

  ASSERT_TRUE(store_secret(vault, name, "app-password"));
  loaded = load_secret(vault, name);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value_or(""), "app-password");
  auto stale = vault.read(piece_entry_name(name, 'a', 1));
  // The read itself must succeed; that the old piece is gone shows as a result without a value,
  // not as an error.
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->has_value());

  ASSERT_TRUE(delete_secret(vault, name));
  loaded = load_secret(vault, name);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

}  // namespace
}  // namespace tavrin::accounts
