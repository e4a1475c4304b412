// The tokens the messages' full-text index (`messages_fts`) makes of a word typed into a search.
// FTS5 cuts every quoted term of a MATCH expression into tokens with the table's tokenizer before
// it looks anything up; a word that gives none (one of symbols only, such as "&" or "—") is passed
// over in a list of terms joined by spaces, and one that gives several is read as a phrase. A
// search that reads the index by other routes than one MATCH of the whole expression asks here
// what FTS5 will make of each word.
//
// Thread contract: a SearchTokenizer belongs to the thread that holds its connection; it stays
// usable only while that connection is open (the one `of` answers, until the connection closes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

struct Fts5Tokenizer;

namespace tavrin::store {

class SearchTokenizer {
 public:
  // The tokenizer of `messages_fts` with the table's options, from the connection's FTS5.
  // Failure: Db when the connection has no FTS5 or the tokenizer cannot be made.
  static Result<SearchTokenizer> open(Connection& conn);
  // The connection's own tokenizer: made by `open` at the first call and kept with the connection,
  // which deletes it when it closes. Making one prepares and runs a statement and builds the
  // tokenizer's tables, which was a tenth of a search for a rare word. Failure: as `open`.
  static Result<const SearchTokenizer*> of(Connection& conn);
  ~SearchTokenizer();
  SearchTokenizer(SearchTokenizer&& other) noexcept;
  SearchTokenizer& operator=(SearchTokenizer&&) = delete;
  SearchTokenizer(const SearchTokenizer&) = delete;
  SearchTokenizer& operator=(const SearchTokenizer&) = delete;

  // The tokens of `word` read as the last term of a query (a prefix term), in order: folded to
  // lower case without diacritics, as the index holds them. Failure: Db from the tokenizer.
  Result<std::vector<std::string>> tokens(std::string_view word) const;

 private:
  using Delete = void (*)(Fts5Tokenizer*);
  using Tokenize = int (*)(Fts5Tokenizer*, void*, int, const char*, int,
                           int (*)(void*, int, const char*, int, int, int));
  SearchTokenizer(Fts5Tokenizer* tokenizer, Delete remove, Tokenize tokenize)
      : tokenizer_(tokenizer), delete_(remove), tokenize_(tokenize) {}

  Fts5Tokenizer* tokenizer_;
  Delete delete_;
  Tokenize tokenize_;
};

}  // namespace tavrin::store
