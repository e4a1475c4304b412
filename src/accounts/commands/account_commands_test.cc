/*
 * Checks the account commands in cases that need no mail server: whether OAuth sign-in is offered,
 * how it fails without a client id, how the credential manager is launched, and which add-account
 * inputs are refused. The OAuth answers are checked by calling the functions with replaced
 * AccountServices callbacks, then by running the commands from the table with JSON replies. Both
 * ways build AccountEnv with std::nullopt, so no Dovecot is started.
 */
#include "accounts/commands/account_commands.h"

#include <gtest/gtest.h>

#include "accounts/commands/account_test_env.h"
#include "core/json.h"
#include "ipc/table/command_table.h"

namespace tavrin::accounts {
namespace {

using testing::AccountEnv;

TEST(OAuthAvailability, FollowsTheClientRegistrations) {
  AccountEnv env(std::nullopt);
  int opened = 0;
  env.services.open_browser = [&](std::string_view) {
    ++opened;
    return core::ok();
  };
  // Only one provider gets a client id, so an answer that ignored the provider argument would fail
  // one of the two checks below.
  env.services.client_config = [](OAuthProvider p) -> std::optional<OAuthClientConfig> {
    if (p == OAuthProvider::Microsoft) return OAuthClientConfig{"ms", "", p};
    return std::nullopt;
  };
  EXPECT_EQ(core::dump_json(to_json(oauth_available(env.services, OAuthProvider::Google))),
            R"({"available":false,"verified":false})");
  EXPECT_EQ(core::dump_json(to_json(oauth_available(env.services, OAuthProvider::Microsoft))),
            R"({"available":true,"verified":false})");

  auto ctx = env.ctx();
  auto google = start_oauth_sign_in(ctx, env.services, OAuthProvider::Google);
  ASSERT_FALSE(google);
  EXPECT_EQ(google.error().code(), "oauth_unconfigured");
  EXPECT_EQ(google.error().message(), "Google OAuth client id is not configured");
  // Clearing the callback must give the same error as a callback that returns nullopt. Microsoft
  // had a client id until here, so its error can only come from the clearing.
  env.services.client_config = nullptr;
  auto microsoft = start_oauth_sign_in(ctx, env.services, OAuthProvider::Microsoft);
  ASSERT_FALSE(microsoft);
  EXPECT_EQ(microsoft.error().code(), "oauth_unconfigured");
  EXPECT_EQ(microsoft.error().message(), "Microsoft OAuth client id is not configured");
  // The counter spans both attempts: a sign-in without a client id has to fail before it opens the
  // browser.
  EXPECT_EQ(opened, 0);
}

TEST(OAuthAvailability, BuildWithoutClientIdsOffersNeither) {
  // The default build carries no client identifiers.
  ipc::CommandTable table = ipc::build_command_table();
  AccountEnv env(std::nullopt);
  auto ctx = env.ctx();
  for (const char* name : {"google_oauth_available", "microsoft_oauth_available"}) {
    SCOPED_TRACE(name);
    const auto* entry = table.find(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->placement, ipc::Placement::InPlace);
    EXPECT_EQ(entry->run(ctx, nlohmann::json::object(), {}).json_text(), R"({"available":false,"verified":false})");
  }
  for (const char* name : {"start_google_oauth", "start_microsoft_oauth"}) {
    SCOPED_TRACE(name);
    auto reply = table.find(name)->run(ctx, nlohmann::json::object(), {});
    EXPECT_EQ(reply.error.code, "oauth_unconfigured");
  }
}

TEST(CredentialManager, StartsTheProgramOrAnswersIo) {
  AccountServices services;
  // On a POSIX system "true" is a program that exits at once with success, so the launch works and
  // leaves no window behind.
  services.credential_manager = "true";
  EXPECT_TRUE(open_credential_manager(services));
  services.credential_manager = "tavrin-no-such-credential-manager";
  auto missing = open_credential_manager(services);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "io");
}

TEST(AddAccountInput, BothPortsAreRequired) {
  const nlohmann::json base = {{"email", "a@example.test"}, {"imapUser", nullptr}, {"displayName", nullptr},
                               {"provider", "custom"},      {"imapHost", "imap.example.test"}, {"imapPort", 993},
                               {"smtpHost", "smtp.example.test"}, {"smtpPort", 587}, {"smtpSecurity", "starttls"}};
  // The unchanged base has to parse, or a case below could fail for something other than its one
  // change. It also shows that a null imapUser or displayName is accepted.
  EXPECT_TRUE(ipc::ArgType<store::AddAccountInput>::read(base));
  struct Case {
    const char* name;
    nlohmann::json input;
    std::string reason;
  };
  auto without = [&](const char* key) {
    nlohmann::json j = base;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json j = base;
    j[key] = std::move(value);
    return j;
  };
  // A null port reads as a missing one, while 70000 is present but above 65535 and so gets the
  // range text instead.
  const Case kCases[] = {
      {"no imapPort", without("imapPort"), "missing field `imapPort`"},
      {"null smtpPort", with("smtpPort", nullptr), "missing field `smtpPort`"},
      {"port out of range", with("imapPort", 70000),
       "invalid value for field `imapPort`: expected a port from 0 to 65535"},
      {"no email", without("email"), "missing field `email`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto read = ipc::ArgType<store::AddAccountInput>::read(c.input);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.reason);
  }
}

}  // namespace
}  // namespace tavrin::accounts
