// Unicode helpers over UTF-8 text: decoding, white space, letters, case and normalisation. The
// one definition of these notions in the program (backed by ICU), so that trimming, splitting and
// case folding agree everywhere. All functions are pure and thread-safe; none allocates more than
// its result.
//
// Input that is not valid UTF-8 is read as if every invalid sequence were U+FFFD; use
// `decode_utf8_lossy` first where the result must be valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// ---- Decoding -------------------------------------------------------------------------------

// Reads one code point of `text` starting at byte `pos` and advances `pos` past it. An invalid or
// truncated sequence yields U+FFFD and advances by the bytes ICU takes as one maximal subpart.
// `pos` must be below text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal subpart,
// as the WHATWG decoder does). Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t c);

// Number of code points (Unicode scalar values) in the text.
std::size_t code_point_count(std::string_view text);

// The first `count` code points of the text (the whole text when it has fewer).
std::string_view code_point_prefix(std::string_view text, std::size_t count);

// ---- White space ----------------------------------------------------------------------------

// The Unicode White_Space property (space, tab, line feed, no-break space, ideographic space…).
bool is_white_space(char32_t c);

// The text without leading / trailing / both Unicode white space.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// The non-empty runs between Unicode white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// The runs of `split_white_space` joined with single spaces (so also trimmed).
std::string collapse_white_space(std::string_view text);

// ---- Letters --------------------------------------------------------------------------------

// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// Alphabetic or a decimal digit (general category Nd).
bool is_alphanumeric(char32_t c);

// ---- Case -----------------------------------------------------------------------------------

// Full Unicode lower / upper casing, locale-independent ("ẞ" lower-cases to "ß", "ß" upper-cases
// to "SS").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Full Unicode case folding, for case-insensitive comparison ("Straße" and "STRASSE" fold alike).
std::string case_fold(std::string_view text);

// ASCII-only variants: only A-Z / a-z change, every other byte stays as it is.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
bool ascii_icontains(std::string_view text, std::string_view needle);

// ---- Normalisation --------------------------------------------------------------------------

enum class NormalForm { Nfc, Nfd, Nfkc, Nfkd };

// The text in the given normalisation form.
std::string normalize(std::string_view text, NormalForm form);

}  // namespace tavrin::core
