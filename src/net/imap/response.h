// The server's side of IMAP as plain values: tagged and untagged responses, continuation
// requests, response codes and the data the client uses (FETCH, LIST, STATUS, SEARCH, mailbox
// sizes). Produced by the parser (parser.h); plain values, thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::net::imap {

enum class Status { Ok, No, Bad, PreAuth, Bye };

// "[NAME args]" of a status response. `name` is upper-cased; `args` holds the arguments split at
// spaces, a parenthesised list giving its items (PERMANENTFLAGS (\Seen \*) → "\Seen", "\*").
struct ResponseCode {
  std::string name;
  std::vector<std::string> args;

  // The first argument as a number, for UIDVALIDITY, UIDNEXT, UNSEEN, HIGHESTMODSEQ.
  std::optional<std::uint64_t> number() const;
  bool operator==(const ResponseCode&) const = default;
};

struct StatusResponse {
  Status status = Status::Ok;
  std::optional<ResponseCode> code;
  std::string text;
  bool operator==(const StatusResponse&) const = default;
};

// One BODY[section]<origin> item of a FETCH response. `data` is empty for NIL.
struct BodySection {
  std::string section;  // "HEADER", "" for the whole message, "1.MIME" …, upper-cased
  std::optional<std::uint32_t> origin;
  std::optional<std::string> data;
  bool operator==(const BodySection&) const = default;
};

// "* n FETCH (...)": the items the client understands; unknown items are skipped.
struct FetchData {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> internal_date;  // as sent, e.g. "17-Jul-1996 02:44:25 -0700"
  std::optional<std::uint64_t> rfc822_size;
  std::optional<std::uint64_t> modseq;
  std::vector<BodySection> bodies;
  std::optional<std::uint64_t> gm_msgid;
  std::optional<std::uint64_t> gm_thrid;
  std::optional<std::vector<std::string>> gm_labels;

  // The data of the first body item whose section is `section` (upper-case), if any.
  const std::string* body(std::string_view section) const;
  bool operator==(const FetchData&) const = default;
};

// "* LIST (attrs) delim name" (also LSUB). Attributes as sent, e.g. "\HasNoChildren", "\Sent".
struct ListEntry {
  std::vector<std::string> attributes;
  std::optional<char> delimiter;  // none for NIL
  std::string name;               // decoded from quoted/literal form, still modified UTF-7
  bool lsub = false;
  bool operator==(const ListEntry&) const = default;
};

// "* STATUS name (ITEM n ...)". Items upper-cased.
struct StatusData {
  std::string mailbox;
  std::vector<std::pair<std::string, std::uint64_t>> items;
  std::optional<std::uint64_t> item(std::string_view name) const;
  bool operator==(const StatusData&) const = default;
};

struct SearchData {
  std::vector<std::uint32_t> ids;
  std::optional<std::uint64_t> modseq;
  bool operator==(const SearchData&) const = default;
};

struct Capabilities {
  std::vector<std::string> names;  // upper-cased
  bool has(std::string_view name) const;
  bool operator==(const Capabilities&) const = default;
};

struct Flags {
  std::vector<std::string> flags;
  bool operator==(const Flags&) const = default;
};

struct Exists {
  std::uint32_t count = 0;
  bool operator==(const Exists&) const = default;
};
struct Recent {
  std::uint32_t count = 0;
  bool operator==(const Recent&) const = default;
};
struct Expunge {
  std::uint32_t seq = 0;
  bool operator==(const Expunge&) const = default;
};
struct Enabled {
  std::vector<std::string> names;
  bool operator==(const Enabled&) const = default;
};
// "* VANISHED [(EARLIER)] uid-set"
struct Vanished {
  bool earlier = false;
  std::string uids;
  bool operator==(const Vanished&) const = default;
};
// Any other untagged response: its keyword and the raw rest of the line.
struct OtherData {
  std::string keyword;
  std::string rest;
  bool operator==(const OtherData&) const = default;
};

using UntaggedData = std::variant<StatusResponse, Capabilities, Exists, Recent, Expunge, FetchData, ListEntry,
                                  StatusData, SearchData, Flags, Enabled, Vanished, OtherData>;

struct Tagged {
  std::string tag;
  StatusResponse status;
  bool operator==(const Tagged&) const = default;
};

struct Untagged {
  UntaggedData data;
  bool operator==(const Untagged&) const = default;
};

// "+ text" (or "+ base64").
struct Continuation {
  std::string text;
  bool operator==(const Continuation&) const = default;
};

using Response = std::variant<Tagged, Untagged, Continuation>;

// INTERNALDATE "dd-Mon-yyyy hh:mm:ss +zzzz" as Unix seconds; none when malformed.
std::optional<std::int64_t> parse_internal_date(std::string_view text);

// A flag's text as the program names it: the system flags in their usual letter case ("\Seen",
// "\Answered", "\Flagged", "\Deleted", "\Draft", "\Recent", "\*"), keywords unchanged.
std::string imap_flag_name(std::string_view flag);

}  // namespace tavrin::net::imap
