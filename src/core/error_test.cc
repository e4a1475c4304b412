/*
 * Pins the texts that AppError produces and the control flow of TV_TRY. One table checks that
 * payload and display() agree for each kind; small helper functions then pass a Result through
 * TV_TRY to show both of its outcomes.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace tavrin::core {
namespace {

TEST(AppErrorTest, PayloadCodeAndDisplayText) {
  struct Case {
    const char* name;
    AppError error;
    const char* code;
    const char* message;
  };
  // The numbers 2067 and 2 go only into native_code(), so no expected text contains them.
  const Case kCases[] = {
      {"other keeps its message without the code", AppError::other("settings", "unknown setting: Theme"),
       "settings", "unknown setting: Theme"},
      {"db is prefixed", AppError::db("UNIQUE constraint failed: accounts.email", 2067), "db",
       "database error: UNIQUE constraint failed: accounts.email"},
      {"join is internal", AppError::join("job cancelled"), "internal", "task join error: job cancelled"},
      {"io is prefixed", AppError::io("No such file or directory (os error 2)", 2), "io",
       "io error: No such file or directory (os error 2)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto payload = to_error_payload(c.error);
    EXPECT_EQ(payload.code, c.code);
    EXPECT_EQ(payload.message, c.message);
    EXPECT_EQ(c.error.display(), c.message);
  }
}

TEST(AppErrorTest, PayloadJsonHasCodeThenMessage) {
  EXPECT_EQ(to_json_text(to_error_payload(AppError::other("settings", "unknown setting: Theme"))),
            R"({"code":"settings","message":"unknown setting: Theme"})");
}

TEST(AppErrorTest, DebugFormNamesTheVariant) {
  EXPECT_EQ(AppError::other("mail", "x").debug(), R"(Other { code: "mail", message: "x" })");
  EXPECT_EQ(AppError::db("boom").debug(), R"(Db("boom"))");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return AppError::other("range", "not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure TV_TRY returns from doubled() itself, so the next line runs only for a positive v.
  int x = TV_TRY(parse_positive(v));
  return 2 * x;
}

Result<void> check(int v) {
  // The value is dropped; what matters is that an error from Result<int> leaves through
  // Result<void>.
  TV_TRY(parse_positive(v));
  return ok();
}

TEST(ResultTest, TryPropagatesTheErrorAndYieldsTheValue) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1).has_value());
  EXPECT_TRUE(doubled(-1).error().is_other("range"));
  EXPECT_TRUE(check(1).has_value());
  // 0 is the largest input that parse_positive refuses.
  EXPECT_EQ(check(0).error().message(), "not positive");
}

}  // namespace
}  // namespace tavrin::core
