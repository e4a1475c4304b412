// Test-only: the composing commands' fixture with folders of a given role, messages built field by
// field, stored bodies and attachment rows, for the template, server-draft and suggestion tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compose/draft_test_fixture.h"
#include "store/messages.h"

namespace tavrin::compose::testing {

class TemplateTest : public ComposeTest {
 protected:
  std::int64_t add_role_folder(const std::string& account, const std::string& imap_name,
                               std::optional<std::string> role) {
    return w([&](store::Connection& c) -> store::Result<std::int64_t> {
      TV_TRY(
          c.execute("INSERT INTO folders (account_id, imap_name, role, display_name, sort_order) "
                    "VALUES (?1, ?2, ?3, ?2, 0)",
                    account, imap_name, role));
      return c.last_insert_rowid();
    });
  }

  // A message of account "me" from bob@example.org in the folder, dated 2023-11-14 22:13:20 UTC.
  static store::NewMessage mail(std::int64_t folder, std::uint32_t uid) {
    return store::testing::make_message("me", folder, uid, std::nullopt, "Subject", 1'700'000'000);
  }

  std::int64_t store(const store::NewMessage& m) {
    auto stored = w([&](store::Connection& c) { return store::store_message(c, m, false); });
    if (!stored) throw std::runtime_error("message was already stored");
    return stored->message_id;
  }

  void add_body(std::int64_t message_id, const std::string& text,
                const std::vector<store::BodyAttachment>& attachments = {}) {
    w([&](store::Connection& c) {
      return store::store_body(c, message_id, std::nullopt, text, text, attachments);
    });
  }
};

}  // namespace tavrin::compose::testing
