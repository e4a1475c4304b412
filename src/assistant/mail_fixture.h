// Test-only: a migrated store with the accounts "a1" and "a2", folders known by a test's own
// names, and messages known by name (each its own Message-ID). Included only by *_test.cc files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/message_identity.h"
#include "store/test_support.h"

namespace tavrin::assistant::testing {

class MailFixture : public store::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    add_account("a1", "me@example.org");
    add_account("a2", "me@example.net");
  }

  // A folder of `account` with that role, known as `name`.
  void folder(const std::string& name, const std::string& account, std::optional<std::string> role) {
    folders_[name] = add_folder(account, name, std::move(role), name);
    folder_accounts_[name] = account;
  }

  // Stores the message `name` in the folder of that name (and its account).
  std::int64_t mail(const std::string& name, const std::string& folder_name, const std::string& subject,
                    std::int64_t date) {
    auto stored = store(store::testing::make_message(folder_accounts_.at(folder_name), folders_.at(folder_name), ++uid_,
                                                     name, subject, date));
    ids_[name] = stored.message_id;
    names_[stored.message_id] = name;
    return stored.message_id;
  }

  // The message `name` as work begun now takes it.
  store::MessageIdentity identity(const std::string& name) {
    auto found = w([&](store::Connection& c) { return store::read_message_identity(c, ids_.at(name)); });
    if (!found) throw std::runtime_error("no such message");
    return *found;
  }

  std::vector<std::string> names_of(const std::vector<std::int64_t>& ids) const {
    std::vector<std::string> out;
    for (auto id : ids) out.push_back(names_.at(id));
    return out;
  }

  std::map<std::string, std::int64_t> folders_;
  std::map<std::string, std::string> folder_accounts_;
  std::map<std::string, std::int64_t> ids_;
  std::map<std::int64_t, std::string> names_;
  std::uint32_t uid_ = 0;
};

}  // namespace tavrin::assistant::testing
