// The front end's code that depends on the engine (grapheme segmentation, Unicode property
// escapes, their speed) run in a web view on a private X display: the window's own engine, whose
// answers differ from node's where the front end's unit tests run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "shell/shell_test_support.h"

namespace tavrin::shell {
namespace {

// The text of the front end's engine test script `name` (ui/src/test/engine/<name>.ts), bundled by
// the build.
std::string engine_test_script(const std::string& name) {
  std::ifstream file(std::string(TV_UI_ENGINE_TESTS_DIR) + "/" + name + ".js", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class PageEngineTest : public OffscreenViewTest {
 protected:
  void SetUp() override {
    OffscreenViewTest::SetUp();
    webkit_web_view_load_html(view_, "<!doctype html><meta charset=utf-8><body></body>", "about:blank");
    ASSERT_TRUE(tavrin::testing::run_main_loop_until(
        [&] { return view_string(view_, "document.readyState") == "complete"; }));
  }

  // What the script `name`'s `run()` returns, parsed as JSON; null when it failed to load or run.
  nlohmann::json run_script(const std::string& name) {
    const std::string script = engine_test_script(name);
    if (script.empty()) {
      ADD_FAILURE() << "no engine test script " << name << " in " << TV_UI_ENGINE_TESTS_DIR;
      return nullptr;
    }
    // The old breaker took minutes over the long runs here; the limit only ends a hang.
    const auto text = view_string(view_, script + "\n;tavrinEngineTests.run()", 600);
    if (!text) {
      ADD_FAILURE() << name << " threw or did not finish";
      return nullptr;
    }
    return nlohmann::json::parse(*text, nullptr, false);
  }
};

// The answer renderer's long-run cases in the window's engine: clusters outside the Basic
// Multilingual Plane (flags, tag flags, emoji with skin tones and joiners, CJK Extension B,
// mathematical letters) and within it (Devanagari, jamo, combining marks), each alone and inside
// inline markup. For each the shown text is the input's, no break falls inside a cluster as this
// engine segments the shown text, and a run breaks at least every 64 units; links start only where
// a character starts. A run of 256 Ki units of flags is broken as well, in under a second (or, on
// a machine so loaded that a run of as many units of an accented letter takes over a quarter of
// that, within four times that run's time).
TEST_F(PageEngineTest, BreaksInTheWindowEngineFallBetweenClustersAtLeastEvery64UnitsAndInLinearTime) {
  const nlohmann::json result = run_script("markdownInEngine");
  ASSERT_TRUE(result.is_object()) << result;
  ASSERT_FALSE(result["cases"].empty());
  for (const auto& c : result["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_TRUE(c["faults"].empty()) << c["faults"].dump(1);
  }
  EXPECT_TRUE(result["links"].empty()) << result["links"].dump(1);
  EXPECT_TRUE(result["flags"].empty()) << "256 Ki units of flags: " << result["flags"].dump(1);
  const double flags_ms = result["flagsMs"].get<double>();
  const double letters_ms = result["lettersMs"].get<double>();
  EXPECT_LT(flags_ms, std::max(1000.0, 4 * letters_ms))
      << "256 Ki units of flags took " << flags_ms << " ms, of an accented letter " << letters_ms << " ms";
}

}  // namespace
}  // namespace tavrin::shell
