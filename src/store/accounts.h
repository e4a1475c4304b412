// Store operations on the `accounts` table. Each runs inside a caller's closure on the connection
// it was given (writes on the writer). Failure: Db unless stated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/sqlite.h"

namespace tavrin::store {

// The column list every Account query selects, in record order.
inline constexpr std::string_view kAccountColumns =
    "id, email, imap_user, display_name, provider, imap_host, imap_port, smtp_host, smtp_port, "
    "smtp_security, auth_kind, signature";

// An Account from a row of kAccountColumns. A NULL required column or a wrong type: Db.
Result<Account> account_from_row(const Row& row);

// Inserts the account with created_at = now. A duplicate email or id: Db (unique constraint).
Result<void> insert_account(Connection& conn, const Account& account);
// The account, or nothing when no row has the id.
Result<std::optional<Account>> load_account(Connection& conn, std::string_view id);
// Every account, oldest first (cached statement).
Result<std::vector<Account>> load_accounts(Connection& conn);

// Stores the identity fields, each trimmed, empty becoming NULL; settles the identity when the new
// name is set or the account had a name before (an empty stored name counts as a name).
Result<void> set_account_identity(Connection& conn, std::string_view id,
                                  const std::optional<std::string>& display_name,
                                  const std::optional<std::string>& signature);
// Whether the identity marker ("identity_settled_" + id) is stored.
Result<bool> identity_settled(Connection& conn, std::string_view id);
// Stores the identity marker with the value "1".
Result<void> mark_identity_settled(Connection& conn, std::string_view id);
// Adopts `name` as the display name once: nothing happens when the identity is settled; otherwise
// the name is stored only when the account has none (NULL), and the identity is settled either
// way. True when the name was stored.
Result<bool> settle_display_name(Connection& conn, std::string_view id, std::string_view name);
// Deletes the account with everything that hangs from it, its full-text rows included, in one
// transaction: a failure leaves both the account and its full-text rows in place.
Result<void> delete_account_rows(Connection& conn, std::string_view id);

}  // namespace tavrin::store
