/*
 * Gets hold of FTS5's own tokenizer through its C interface and runs it on single words, outside
 * any MATCH query. The connection is asked for its FTS5 interface, which finds the tokenizer's
 * functions by name; the object built from them keeps one tokenizer instance with the functions
 * that run and delete it. A cached copy lives in the connection's client data, so callers of `of`
 * borrow a pointer they must not delete.
 */
#include "store/search_tokens.h"

#include <sqlite3.h>

#include <memory>
#include <utility>

namespace tavrin::store {

namespace {

// The tokenizer and options that made messages_fts (store/migrations.cc).
constexpr const char* kTokenizer = "unicode61";
// Names and values alternate. If they differed from the table's options, words would be folded
// differently from the indexed text.
const char* const kTokenizerOptions[] = {"remove_diacritics", "2"};

// The FTS5 interface of the connection, which its fts5() function hands out to a pointer bound to
// it.
Result<fts5_api*> fts5_of(Connection& conn) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle(), "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    // fts5() writes the interface's address through this pointer, and sees NULL if the type string
    // differs. The pointer needs no destructor because `api` is a local.
    rc = sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (api == nullptr) return AppError::db(sqlite3_errstr(rc == SQLITE_ROW ? SQLITE_ERROR : rc), rc);
  return api;
}

}  // namespace

Result<SearchTokenizer> SearchTokenizer::open(Connection& conn) {
  fts5_api* api = TV_TRY(fts5_of(conn));
  void* user_data = nullptr;
  fts5_tokenizer methods{};
  int rc = api->xFindTokenizer(api, kTokenizer, &user_data, &methods);
  Fts5Tokenizer* tokenizer = nullptr;
  if (rc == SQLITE_OK) {
    rc = methods.xCreate(user_data, const_cast<const char**>(kTokenizerOptions),
                         static_cast<int>(std::size(kTokenizerOptions)), &tokenizer);
  }
  if (rc != SQLITE_OK || tokenizer == nullptr) return AppError::db(sqlite3_errstr(rc), rc);
  return SearchTokenizer(tokenizer, methods.xDelete, methods.xTokenize);
}

Result<const SearchTokenizer*> SearchTokenizer::of(Connection& conn) {
  // The name of the connection's client data that holds it.
  static constexpr const char* kKept = "tavrin.search_tokenizer";
  if (void* kept = sqlite3_get_clientdata(conn.handle(), kKept)) return static_cast<const SearchTokenizer*>(kept);
  auto made = std::make_unique<SearchTokenizer>(TV_TRY(open(conn)));
  // SQLite deletes it when the connection closes, or at once when it cannot keep it.
  const int rc = sqlite3_set_clientdata(conn.handle(), kKept, made.get(),
                                        [](void* kept) { delete static_cast<SearchTokenizer*>(kept); });
  // Ownership is given up before `rc` is checked: after a failure SQLite has already deleted the
  // object, and the early return would delete it again.
  const SearchTokenizer* tokenizer = made.release();
  if (rc != SQLITE_OK) return AppError::db(sqlite3_errstr(rc), rc);
  return tokenizer;
}

SearchTokenizer::~SearchTokenizer() {
  if (tokenizer_ != nullptr) delete_(tokenizer_);
}

// The emptied source skips its delete, so the tokenizer is freed once.
SearchTokenizer::SearchTokenizer(SearchTokenizer&& other) noexcept
    : tokenizer_(std::exchange(other.tokenizer_, nullptr)),
      delete_(other.delete_),
      tokenize_(other.tokenize_) {}

Result<std::vector<std::string>> SearchTokenizer::tokens(std::string_view word) const {
  std::vector<std::string> out;
  const int rc = tokenize_(tokenizer_, &out, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX,
                           word.data(), static_cast<int>(word.size()),
                           [](void* context, int flags, const char* token, int size, int, int) {
                             // Colocated tokens are synonyms at the previous token's position;
                             // skipping them leaves one token per position, so "Foo-Bár" gives
                             // "foo", "bar".
                             if ((flags & FTS5_TOKEN_COLOCATED) == 0) {
                               static_cast<std::vector<std::string>*>(context)->emplace_back(
                                   token, static_cast<std::size_t>(size));
                             }
                             return SQLITE_OK;
                           });
  if (rc != SQLITE_OK) return AppError::db(sqlite3_errstr(rc), rc);
  return out;
}

}  // namespace tavrin::store
