// Replays what fuzzing keeps in the tree: every file of fuzz/corpus/<target>/ (seeds and the
// interesting inputs fuzzing found) and fuzz/findings/<target>/ (inputs that once crashed, hung or
// broke a check) goes to the same entry function the fuzzer calls. A crash, a failed check or a
// hang (the test's time-out) fails the test.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace tavrin::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = TAVRIN_FUZZ_DIR;

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> folders_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_directory()) out.insert(entry.path().filename().string());
  return out;
}

TEST(FuzzCorpus, EveryTargetHasSeedsAndEveryFolderATarget) {
  std::set<std::string> names;
  for (const Target& t : targets()) names.emplace(t.name);
  for (const auto& name : names) {
    EXPECT_FALSE(files_in(kFuzzDir / "corpus" / name).empty()) << "no seed files for " << name;
  }
  for (const char* kind : {"corpus", "findings"}) {
    for (const auto& folder : folders_in(kFuzzDir / kind)) {
      EXPECT_TRUE(names.contains(folder)) << "fuzz/" << kind << "/" << folder << " names no target";
    }
  }
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, CorpusAndFindings) {
  const Target& target = GetParam();
  set_current_input("(empty)");
  target.entry(nullptr, 0);
  for (const char* kind : {"corpus", "findings"}) {
    for (const auto& path : files_in(kFuzzDir / kind / std::string(target.name))) {
      SCOPED_TRACE(path.string());
      std::ifstream in(path, std::ios::binary);
      ASSERT_TRUE(in) << "cannot read " << path;
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      set_current_input(path.string());
      target.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
  }
  set_current_input("");
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(targets()),
                         [](const ::testing::TestParamInfo<Target>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tavrin::fuzz
