/*
 * Checks the secret store against a fake vault that exposes its entries, logs its operations and
 * can be told to fail chosen ones. Some tests compare the entries left behind, others the exact
 * order of operations, since that order is what keeps the previous secret loadable when a store
 * fails. Faults are set after the starting secret is stored, so they hit only the call under test.
 * Sizes are chosen around the limit of 1200 UTF-16 units per entry.
 */
#include "accounts/secrets.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_secret_vault.h"

namespace tavrin::accounts {
namespace {

using platform::FakeSecretVault;
using platform::VaultFailure;

const std::string kName = "mail:0b6c2f1e";
const std::string kEmoji = "\xF0\x9F\x94\x91";  // U+1F511, two UTF-16 units

std::string ascii(std::size_t n, char c = 'x') { return std::string(n, c); }

std::optional<std::string> load(FakeSecretVault& vault) {
  auto loaded = load_secret(vault, kName);
  // A vault error fails the test here and is then returned as nullopt, just like an absent secret.
  // A test that expects an error therefore calls load_secret directly.
  EXPECT_TRUE(loaded.has_value()) << loaded.error().debug();
  return loaded.value_or(std::nullopt);
}

std::string piece(char letter, int n) { return piece_entry_name(kName, letter, n); }

TEST(Secrets, RoundTripsAndEntryLayout) {
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::size_t> piece_bytes;  // empty: stored plain in the main entry
  };
  // 1198 characters and a pair make exactly 1200 units and stay plain. With 1199 the pair does not
  // fit, so the second piece holds its 4 bytes and the "y", 5 in all. In the lambda each round
  // adds two characters, 5 bytes but 2 units: 600 rounds fill a piece with 3000 bytes, twice, and
  // the last 100 rounds leave 500. 9600 is the largest ASCII length that fits, 8 times 1200.
  const Case kCases[] = {
      {"empty", "", {}},
      {"short", "hunter2", {}},
      {"exactly 1200 units", ascii(1200), {}},
      {"1200 units with a pair", ascii(1198) + kEmoji, {}},
      {"1201 units", ascii(1201), {1200, 1}},
      {"pair on the cut", ascii(1199) + kEmoji + "y", {1199, 5}},
      {"three-byte characters", [] { std::string s; for (int i = 0; i < 1300; ++i) s += "\xD8\xB3\xE2\x82\xAC"; return s; }(),
       {3000, 3000, 500}},
      {"eight full pieces", ascii(9600), {1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSecretVault vault;
    ASSERT_TRUE(store_secret(vault, kName, c.value));
    EXPECT_EQ(load(vault), c.value);
    // A copy, so the lookups with [] below, which insert missing keys, cannot change the vault.
    auto entries = vault.entries();
    if (c.piece_bytes.empty()) {
      EXPECT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[kName], c.value);
      continue;
    }
    // The manifest is spelled out instead of built with chunk_manifest, so a change to the stored
    // format fails here. Existing entries would no longer be understood after such a change.
    EXPECT_EQ(entries[kName], "\x01vund-chunks-v1:a:" + std::to_string(c.piece_bytes.size()));
    EXPECT_EQ(entries.size(), c.piece_bytes.size() + 1);
    for (std::size_t i = 0; i < c.piece_bytes.size(); ++i) {
      EXPECT_EQ(entries[piece('a', static_cast<int>(i + 1))].size(), c.piece_bytes[i]) << "piece " << i + 1;
    }
  }
}

TEST(Secrets, NinePiecesAreRefusedBeforeAnythingIsTouched) {
  FakeSecretVault vault;
  ASSERT_TRUE(store_secret(vault, kName, "previous"));
  vault.clear_log();
  // One unit more than eight full pieces, so a ninth would be needed.
  auto stored = store_secret(vault, kName, ascii(9601));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is_other("secrets"));
  EXPECT_EQ(stored.error().message(), "credential store: this secret is too large to store");
  // The current entry is read before the size is known to be too large, so one read is expected
  // and no write or removal.
  EXPECT_EQ(vault.log(), std::vector<std::string>{"read " + kName});
  EXPECT_EQ(load(vault), "previous");
}

TEST(Secrets, GenerationsAlternate) {
  FakeSecretVault vault;
  ASSERT_TRUE(store_secret(vault, kName, "plain"));
  struct Step {
    const char* name;
    std::string value;
    char letter;
  };
  // A plain value names no letter, so the first chunked store takes 'a'; after that each store
  // takes the letter not in use. The last step needs three pieces where generation b had two.
  const Step kSteps[] = {
      {"over a plain value", ascii(1201, 'a'), 'a'},
      {"over generation a", ascii(1201, 'b'), 'b'},
      {"over generation b", ascii(2500, 'c'), 'a'},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(store_secret(vault, kName, s.value));
    EXPECT_EQ(load(vault), s.value);
    auto entries = vault.entries();
    for (const auto& [entry, text] : entries) {
      if (entry == kName) continue;
      // The character at kName.size() is "#", and the one after it is the letter.
      EXPECT_EQ(entry[kName.size() + 1], s.letter) << entry << " is left over from the other generation";
    }
  }
}

TEST(Secrets, ReplacingFivePiecesByThreeWritesOtherGenerationThenClears) {
  FakeSecretVault vault;
  // 5500 characters need four full pieces and one of 700; the 3000 stored next need three.
  ASSERT_TRUE(store_secret(vault, kName, ascii(5500)));
  ASSERT_EQ(vault.entries()[kName], chunk_manifest('a', 5));
  vault.clear_log();
  ASSERT_TRUE(store_secret(vault, kName, ascii(3000, 'n')));
  std::vector<std::string> expected = {"read " + kName, "write " + piece('b', 1), "write " + piece('b', 2),
                                       "write " + piece('b', 3), "write " + kName};
  // The clean-up starts after the write of the main entry: first the unused numbers of the new
  // letter, then the whole old generation. Removals of entries that do not exist are logged as
  // well.
  for (int n = 4; n <= 8; ++n) expected.push_back("remove " + piece('b', n));
  for (int n = 1; n <= 8; ++n) expected.push_back("remove " + piece('a', n));
  EXPECT_EQ(vault.log(), expected);
  // Three pieces and the main entry.
  EXPECT_EQ(vault.entries().size(), 4u);
  EXPECT_EQ(load(vault), ascii(3000, 'n'));
}

TEST(Secrets, ChunkedReplacedByShortValueLeavesOnlyTheMainEntry) {
  FakeSecretVault vault;
  ASSERT_TRUE(store_secret(vault, kName, ascii(4000)));
  ASSERT_TRUE(store_secret(vault, kName, "short"));
  EXPECT_EQ(vault.entries(), (std::map<std::string, std::string>{{kName, "short"}}));
}

TEST(Secrets, FailedWriteKeepsThePreviousSecretAndLeavesNoNewPieces) {
  const std::string previous = ascii(2500, 'p');
  struct Case {
    const char* name;
    std::string failing_entry;
  };
  // The previous secret occupies generation a, so the new pieces go to b. The manifest row fails
  // last, when all three pieces are already written, and so gives the clean-up the most to undo.
  const Case kCases[] = {
      {"first piece", piece('b', 1)},
      {"middle piece", piece('b', 2)},
      {"manifest", kName},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSecretVault vault;
    ASSERT_TRUE(store_secret(vault, kName, previous));
    // Only writes fail, so the removals of the clean-up still work. The callback refers to the row
    // by reference and is dropped before the row ends.
    vault.set_fault([&](FakeSecretVault::Op op, std::string_view entry) -> std::optional<VaultFailure> {
      if (op == FakeSecretVault::Op::Write && entry == c.failing_entry) return VaultFailure::Full;
      return std::nullopt;
    });
    auto stored = store_secret(vault, kName, ascii(3000, 'n'));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().is_other("secrets_full")) << stored.error().debug();
    vault.set_fault(nullptr);
    EXPECT_EQ(load(vault), previous);
    for (int n = 1; n <= 8; ++n) EXPECT_FALSE(vault.entries().contains(piece('b', n))) << n;
  }
}

TEST(Secrets, UnreadableMainEntryRefusesTheStore) {
  FakeSecretVault vault;
  ASSERT_TRUE(store_secret(vault, kName, ascii(2500, 'p')));
  // Writes would still succeed, so the log below shows that the store stops by its own decision.
  vault.set_fault([](FakeSecretVault::Op op, std::string_view entry) -> std::optional<VaultFailure> {
    if (op == FakeSecretVault::Op::Read && entry == kName) return VaultFailure::Unavailable;
    return std::nullopt;
  });
  vault.clear_log();
  auto stored = store_secret(vault, kName, ascii(2500, 'n'));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is_other("secrets_unavailable"));
  EXPECT_EQ(vault.log(), std::vector<std::string>{"read " + kName}) << "nothing may be written blind";
  // Without this the load would meet the same read fault.
  vault.set_fault(nullptr);
  EXPECT_EQ(load(vault), ascii(2500, 'p'));
}

TEST(Secrets, StaleClearingFailuresDoNotFailTheStore) {
  FakeSecretVault vault;
  ASSERT_TRUE(store_secret(vault, kName, ascii(2500)));
  // The pieces of generation a cannot be removed and stay behind, but the main entry now holds
  // plain text, so loading never looks at them.
  vault.set_fault([](FakeSecretVault::Op op, std::string_view) -> std::optional<VaultFailure> {
    if (op == FakeSecretVault::Op::Remove) return VaultFailure::Other;
    return std::nullopt;
  });
  ASSERT_TRUE(store_secret(vault, kName, "short"));
  EXPECT_EQ(load(vault), "short");
}

TEST(Secrets, ParseChunkManifest) {
  const std::string p(kChunkManifestPrefix);
  struct Case {
    const char* name;
    std::string text;
    ManifestParse expected;
  };
  // Plain means that the whole prefix is not there, so U+0001 alone or the marker without it is an
  // ordinary password. Once the prefix matches, no flaw falls back to plain: a wrong letter, a
  // count outside 1 to 8, missing digits, a sign or trailing text all give an unreadable manifest.
  const Case kCases[] = {
      {"plain", "password", PlainSecret{}},
      {"marker without U+0001", "vund-chunks-v1:a:2", PlainSecret{}},
      {"U+0001 alone", "\x01", PlainSecret{}},
      {"a:1", p + "a:1", ChunkManifest{'a', 1}},
      {"b:8", p + "b:8", ChunkManifest{'b', 8}},
      {"letter c", p + "c:2", UnreadableManifest{}},
      {"count 0", p + "a:0", UnreadableManifest{}},
      {"count 9", p + "a:9", UnreadableManifest{}},
      {"no count", p + "a", UnreadableManifest{}},
      {"empty count", p + "a:", UnreadableManifest{}},
      {"trailing text", p + "a:2x", UnreadableManifest{}},
      {"signed count", p + "a:+2", UnreadableManifest{}},
      {"upper-case letter", p + "A:2", UnreadableManifest{}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_chunk_manifest(c.text), c.expected);
  }
}

TEST(Secrets, DamagedChunkedSecretsLoadAsNone) {
  const std::string p(kChunkManifestPrefix);
  struct Case {
    const char* name;
    std::map<std::string, std::string> entries;
  };
  // The first two rows fail on the manifest itself, whatever pieces exist. The third stops at
  // number 2 even though 3 is present, and the last shows that the other letter is not tried as a
  // substitute.
  const Case kCases[] = {
      {"letter c", {{kName, p + "c:2"}, {piece('a', 1), "x"}, {piece('a', 2), "y"}}},
      {"count 9", {{kName, p + "a:9"}}},
      {"missing piece", {{kName, p + "b:3"}, {piece('b', 1), "x"}, {piece('b', 3), "z"}}},
      {"pieces of the other generation only", {{kName, p + "a:1"}, {piece('b', 1), "x"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSecretVault vault;
    // Writes the entries directly, since store_secret would not produce these states.
    for (const auto& [entry, text] : c.entries) vault.put_raw(entry, text);
    EXPECT_EQ(load(vault), std::nullopt);
    ASSERT_TRUE(store_secret(vault, kName, "fresh")) << "a damaged secret is replaced cleanly";
    // The short store clears both letters up to number 8, so it also removes pieces that the
    // damaged manifest did not name.
    EXPECT_EQ(vault.entries(), (std::map<std::string, std::string>{{kName, "fresh"}}));
  }
}

TEST(Secrets, PieceReadErrorIsReturned) {
  FakeSecretVault vault;
  // 2000 characters make two pieces, so the fault hits after the first was read. An unreadable
  // piece is an error, unlike a missing one, which loads as none.
  ASSERT_TRUE(store_secret(vault, kName, ascii(2000)));
  vault.set_fault([](FakeSecretVault::Op op, std::string_view entry) -> std::optional<VaultFailure> {
    if (op == FakeSecretVault::Op::Read && entry.ends_with("#a2")) return VaultFailure::Unavailable;
    return std::nullopt;
  });
  auto loaded = load_secret(vault, kName);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is_other("secrets_unavailable"));
}

TEST(Secrets, DeleteRemovesEveryEntryAndReportsTheFirstError) {
  FakeSecretVault never_stored;
  EXPECT_TRUE(delete_secret(never_stored, kName));
  // One main entry and two letters with eight numbers each, tried even though nothing was stored.
  EXPECT_EQ(never_stored.log().size(), 17u);

  FakeSecretVault vault;
  ASSERT_TRUE(store_secret(vault, kName, ascii(3000)));
  // The manifest names three pieces of letter a, so this one is found only because each possible
  // name is tried.
  vault.put_raw(piece('b', 7), "left over");
  vault.put_raw("mail:other", "kept");
  // #a2 comes before #b1, so its error is the one to be returned, and the later, different failure
  // must not replace it.
  vault.set_fault([](FakeSecretVault::Op op, std::string_view entry) -> std::optional<VaultFailure> {
    if (op != FakeSecretVault::Op::Remove) return std::nullopt;
    if (entry.ends_with("#a2")) return VaultFailure::Unavailable;
    if (entry.ends_with("#b1")) return VaultFailure::Other;
    return std::nullopt;
  });
  auto deleted = delete_secret(vault, kName);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is_other("secrets_unavailable")) << "the first error is kept";
  // Only the piece that could not be removed and the entry of another name remain; #a3 and #b7
  // come after the first failure and are gone.
  EXPECT_EQ(vault.entries(), (std::map<std::string, std::string>{{piece('a', 2), ascii(1200)}, {"mail:other", "kept"}}));
}

TEST(Secrets, OversizedEntryNameIsRefusedByTheStore) {
  FakeSecretVault vault;
  // The name has 605 characters, above the 513 in the message. The value is short, so no piece is
  // involved and the vault's own error comes back unchanged.
  auto stored = store_secret(vault, "mail:" + ascii(600), "pw");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is_other("secrets"));
  EXPECT_EQ(stored.error().message(), "credential store: Attribute 'username' is longer than platform limit of 513 chars");
}

}  // namespace
}  // namespace tavrin::accounts
