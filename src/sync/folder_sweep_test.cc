// Rename detection of the folder sweep and the choice of a display name from sent mail.
#include "sync/folder_sweep.h"

#include <gtest/gtest.h>

namespace tavrin::sync {
namespace {

using Listed = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A known folder whose name is no longer listed counts as renamed only if it has a role and
// exactly one vanished and one new folder share that role. Trash ids 4 and 5 both vanish with a
// single "Deleted Items" to take them, so neither is renamed and both go stale.
TEST(MatchFolderRenames, RoleFoldersAreRenamedOnlyWhenTheMatchIsUnique) {
  struct Case {
    const char* name;
    std::vector<KnownFolder> known;
    Listed listed;
    std::vector<FolderRename> renames;
    // Ids of vanished folders left without a rename; compared as a vector, so their order counts
    // too.
    std::vector<std::int64_t> stale;
  };
  const Case kCases[] = {
      {"sent renamed",
       {{1, "INBOX", "inbox"}, {2, "Sent", "sent"}},
       {{"INBOX", "inbox"}, {"Sent Items", "sent"}},
       {{2, "Sent Items"}},
       {}},
      {"user folder renamed is deleted and new",
       {{1, "INBOX", "inbox"}, {3, "Projects", std::nullopt}},
       {{"INBOX", "inbox"}, {"Work", std::nullopt}},
       {},
       {3}},
      {"two vanished trash folders and one new",
       {{4, "Trash", "trash"}, {5, "Bin", "trash"}},
       {{"Deleted Items", "trash"}},
       {},
       {4, 5}},
      {"two new sent folders",
       {{2, "Sent", "sent"}},
       {{"Sent Items", "sent"}, {"Sent Mail", "sent"}},
       {},
       {2}},
      {"nothing vanished", {{1, "INBOX", "inbox"}}, {{"INBOX", "inbox"}, {"New", std::nullopt}}, {}, {}},
      {"names compared byte for byte", {{6, "sent", "sent"}}, {{"Sent", "sent"}}, {{6, "Sent"}}, {}},
  };
  for (const auto& c : kCases) {
    // EXPECT_EQ lets the loop go on after a failure, so the trace tells which case failed.
    SCOPED_TRACE(c.name);
    auto match = match_folder_renames(c.known, c.listed);
    EXPECT_EQ(match.renames, c.renames);
    EXPECT_EQ(match.stale_ids, c.stale);
  }
}

// Names are counted after trimming: "  Ann " and "Ann" make two, level with two of "Bob", and the
// smaller string wins.
TEST(MostCommonSenderName, MostFrequentTrimmedNameSmallestOnTies) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {"tie goes to the smaller", {"  Ann ", "Ann", "Bob", "Bob"}, "Ann"},
      {"majority", {"Bob", "Ann", "Bob"}, "Bob"},
      {"address and blanks ignored", {"ANN@example.test", "   ", "\u3000"}, std::nullopt},
      {"case matters between names", {"ann", "Ann", "ann"}, "ann"},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A name equal to this address in another letter case counts as no name, whereas "ann" and
    // "Ann" are counted apart.
    EXPECT_EQ(most_common_sender_name(c.names, "ann@example.test"), c.expected);
  }
}

}  // namespace
}  // namespace tavrin::sync
