/*
 * Exercises data folder resolution, the plain log files, the fatal path and the levels of loggers
 * against the real environment and file system. ScopedEnv changes variables for one test, and the
 * fixtures point APPDATA at a temporary folder, so that append_log_line() and fatal() write there.
 * Timestamps are masked before contents are compared. The fatal path ends the process, so it runs
 * in a forked child, and the parent then reads the file the child left behind.
 */
#include "core/log.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/temp_dir.h"

namespace tavrin::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // A copy would restore the same variables a second time, possibly over values set since.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset is removed again, since an empty value is not the same as none
      // to code that calls getenv().
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // nullptr unsets the variable.
  void set(const std::string& name, const char* value) {
    // Only the first change of a name records the old value. LogFileTest sets APPDATA in SetUp()
    // and some tests set it again; saving then would restore the temporary path instead of the
    // original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string because the pointer from getenv() may become invalid at the setenv()
      // or unsetenv() below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DataDirTest, ResolvesFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* appdata;
    const char* xdg_data_home;
    const char* home;
    std::optional<fs::path> expected;
  };
  const Case kCases[] = {
      {"APPDATA when absolute", "/data/roaming", "/xdg", "/home/u", "/data/roaming/com.tavrin.mail"},
      {"relative APPDATA is skipped", "roaming", "/xdg", "/home/u", "/xdg/com.tavrin.mail"},
      {"empty APPDATA is skipped", "", "/xdg", "/home/u", "/xdg/com.tavrin.mail"},
      {"XDG data folder", nullptr, "/xdg", "/home/u", "/xdg/com.tavrin.mail"},
      {"relative XDG data folder is skipped", nullptr, "xdg", "/home/u",
       "/home/u/.local/share/com.tavrin.mail"},
      {"home fallback", nullptr, nullptr, "/home/u", "/home/u/.local/share/com.tavrin.mail"},
      {"nothing usable", nullptr, "xdg", "home", std::nullopt},
      {"nothing set", nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the old values are back before the next case starts. All three
    // variables are set or cleared each time, which keeps the machine's own values out of the
    // result.
    ScopedEnv env;
    env.set("APPDATA", c.appdata);
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    env.set("HOME", c.home);
    EXPECT_EQ(resolve_data_dir(), c.expected);
  }
}

class LogFileTest : public ::testing::Test {
 protected:
  // APPDATA is the first candidate of resolve_data_dir(), so an absolute path here wins whatever
  // XDG_DATA_HOME and HOME hold.
  void SetUp() override { env_.set("APPDATA", temp_.path().c_str()); }

  fs::path log_path(std::string_view name) const { return temp_.path() / kAppIdentifier / name; }

  ScopedEnv env_;
  TempDir temp_;
};

// The content of a log file with each leading "[<seconds>] " written as "[T] ", so that lines
// compare exactly; a bracket that does not hold a whole number is left alone and fails the compare.
std::string with_times_masked(std::string_view content) {
  // For "[17] first", j stops at index 3 on "] ", "[T] " is written, and i becomes 4, the space;
  // the loop's ++i then goes on at "f".
  std::string out;
  bool line_start = true;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (line_start && content[i] == '[') {
      std::size_t j = i + 1;
      while (j < content.size() && content[j] >= '0' && content[j] <= '9') ++j;
      // The first condition demands at least one digit, so "[] x" stays as it is.
      if (j > i + 1 && content.substr(j, 2) == "] ") {
        out += "[T] ";
        i = j + 1;
        // Only one bracket per line is masked: "[17] [5] x" becomes "[T] [5] x", keeping a
        // bracketed number that belongs to the message.
        line_start = false;
        continue;
      }
    }
    out += content[i];
    line_start = content[i] == '\n';
  }
  return out;
}

TEST_F(LogFileTest, CreatesTheMissingFolderAndAppendsLines) {
  // Makes sure that the folder found later was created by append_log_line() and not by the
  // fixture.
  ASSERT_FALSE(fs::exists(temp_.path() / kAppIdentifier));
  append_log_line("vund-slow.log", "first");
  append_log_line("vund-slow.log", "second");
  EXPECT_EQ(with_times_masked(read_file(log_path("vund-slow.log"))), "[T] first\n[T] second\n");
}

TEST_F(LogFileTest, CreatesMissingParentsOfTheFolder) {
  // Neither "not" nor "yet" exists, so creating just the last folder of the path would not be
  // enough.
  auto deep = temp_.path() / "not" / "yet";
  env_.set("APPDATA", deep.c_str());
  append_log_line("vund-frontend.log", "x");
  EXPECT_TRUE(fs::exists(deep / kAppIdentifier / "vund-frontend.log"));
}

TEST_F(LogFileTest, AMessageOfTwoLinesIsWrittenAsItIs) {
  append_log_line("vund-frontend.log", "TypeError: x is undefined\n    at render");
  // The continuation line is not a log line of its own: it keeps no time.
  EXPECT_EQ(with_times_masked(read_file(log_path("vund-frontend.log"))),
            "[T] TypeError: x is undefined\n    at render\n");
}

TEST_F(LogFileTest, EmptiesOnlyAFileAboveTheLimit) {
  struct Case {
    const char* name;
    std::uintmax_t size;
    bool kept;
  };
  // The two sizes sit on either side of the strict comparison with kLogFileLimit: 262144 bytes are
  // kept, 262145 are emptied.
  const Case kCases[] = {
      {"at the limit the line is appended", kLogFileLimit, true},
      {"one byte over the limit is emptied first", kLogFileLimit + 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string old(c.size, 'a');
    write_file(log_path("vund-slow.log"), old);
    append_log_line("vund-slow.log", "slow db read: x took 1000ms (0ms waiting for the connection)");
    std::string content = read_file(log_path("vund-slow.log"));
    const std::string line = "[T] slow db read: x took 1000ms (0ms waiting for the connection)\n";
    if (c.kept) {
      // Fatal on failure because substr(old.size()) below throws when the content is shorter than
      // the old text.
      ASSERT_GT(content.size(), old.size());
      EXPECT_EQ(content.substr(0, old.size()), old);
      EXPECT_EQ(with_times_masked(content.substr(old.size())), line);
    } else {
      EXPECT_EQ(with_times_masked(content), line);
    }
  }
}

TEST_F(LogFileTest, WritesNothingWithoutADataFolder) {
  // All three candidates must go; with any one left usable, resolve_data_dir() would still return
  // a folder.
  env_.set("APPDATA", nullptr);
  env_.set("XDG_DATA_HOME", nullptr);
  env_.set("HOME", nullptr);
  append_log_line("vund-slow.log", "lost");  // must not crash or write into the working folder
  EXPECT_FALSE(fs::exists("vund-slow.log"));
  EXPECT_FALSE(fs::exists(log_path("vund-slow.log")));
}

// The dying child must write into this fixture's folder, so it is forked without re-running
// the test (the "threadsafe" style would run SetUp again and make a folder of its own).
class PanicLogTest : public LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "fast");
  }
};

TEST_F(PanicLogTest, FatalAppendsTheLocationAndMessage) {
  // The +1 holds only while the fatal() call stays on the very next line, because its default
  // argument records the line of the call.
  int line = __LINE__ + 1;
  // The pattern is matched against the child's stderr. The macro waits for the child to end, so
  // the panic log is complete when it is read below.
  EXPECT_DEATH(fatal("db mutex poisoned"), "db mutex poisoned");
  std::string content = with_times_masked(read_file(log_path("vund-panic.log")));
  // Stops after the line number and its colon, leaving the column unchecked.
  std::string location = fmt::format("{}:{}:", __FILE__, line);
  EXPECT_TRUE(content.starts_with("[T] panicked at " + location)) << content;
  EXPECT_TRUE(content.ends_with(":\ndb mutex poisoned\n")) << content;
}

TEST_F(PanicLogTest, AnUncaughtExceptionLandsInThePanicLog) {
  // Hook and throw both run in the child, so the terminate handler of the test process stays
  // untouched. An exception that leaves a thread's function calls std::terminate, so join() does
  // not return.
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("worker blew up"); }).join();
      },
      "uncaught exception: worker blew up");
  std::string content = with_times_masked(read_file(log_path("vund-panic.log")));
  // The file and line are not compared: fatal() is called from inside the hook, so the location is
  // the hook's and not that of the throw above.
  EXPECT_TRUE(content.starts_with("[T] panicked at ")) << content;
  EXPECT_TRUE(content.ends_with(":\nuncaught exception: worker blew up\n")) << content;
}

TEST(LoggingTest, LoggersTakeTheLevelOfTheInstalledFilter) {
  ScopedEnv env;
  // Made before init_logging() to show that a logger already handed out is re-leveled in place.
  auto before = logger("vund_lib::test::early");
  env.set(std::string(kLogFilterVariable), "vund_lib=warn,vund_lib::test::db=debug");
  init_logging();
  EXPECT_EQ(before->level(), spdlog::level::warn);
  EXPECT_EQ(logger("vund_lib::test::db")->level(), spdlog::level::debug);
  // Has no directive of its own; "vund_lib::test::db" is its longest covering prefix, ahead of
  // "vund_lib".
  EXPECT_EQ(logger("vund_lib::test::db::pool")->level(), spdlog::level::debug);
  EXPECT_EQ(logger("vund_lib::test::other")->level(), spdlog::level::warn);
  EXPECT_EQ(logger("vund_lib::test::db").get(), logger("vund_lib::test::db").get());

  // "chatty" is no level, so the whole value is dropped and the default applies: the db logger
  // goes from debug to info, and a target outside "vund_lib" is off.
  env.set(std::string(kLogFilterVariable), "vund_lib::test::db=chatty");
  init_logging();
  EXPECT_EQ(logger("vund_lib::test::db")->level(), spdlog::level::info);
  EXPECT_EQ(logger("elsewhere")->level(), spdlog::level::off);

  // The filter and the loggers live as long as the process, and ScopedEnv restores only the
  // variable. Installing the default again keeps this test's levels from reaching later tests.
  env.set(std::string(kLogFilterVariable), nullptr);
  init_logging();
}

}  // namespace
}  // namespace tavrin::core
