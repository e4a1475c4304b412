/*
 * Checks both base64 forms with tables of accepted and refused texts, with a round trip over every
 * length from 0 to 256, and with a few fixed encodings. The fixed results matter because a round
 * trip alone would also pass if the encoder and decoder shared one mistake.
 */
#include "core/base64.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavrin::core {
namespace {

// One row for either decoder; nullopt means the text must be refused, which differs from the empty
// string that empty text decodes to.
struct DecodeCase {
  std::string_view text;
  std::optional<std::string> bytes;
};

TEST(Base64, StandardFormDecodesOnlyWhenCanonical) {
  // In "Zh==" the "h" is 33, binary 100001. Only its top two bits belong to the byte, so the low
  // four must be zero; "g", 100000, passes.
  const DecodeCase cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Zg", std::nullopt},        // padding missing
      {"Zh==", std::nullopt},      // unused bits set
      {"Zm9=", std::nullopt},      // unused bits set
      {"-_-_", std::nullopt},      // URL-safe alphabet
      {"Zm9v\n", std::nullopt},    // white space
      {"Z===", std::nullopt},      // three pads
      {"Zg==Zg==", std::nullopt},  // padding before the end
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(Base64, UrlSafeFormDecodesOnlyWhenCanonical) {
  const DecodeCase cases[] = {
      {"", std::string()},
      {"TWE", std::string("Ma")},
      {"TQ", std::string("M")},
      {"-_-_", std::string("\xfb\xff\xbf")},
      {"TR", std::nullopt},     // trailing bits must be zero
      {"TWFu_", std::nullopt},  // a length of 4n+1 cannot be
      {"TQ==", std::nullopt},   // no padding in this form
      {"+/+/", std::nullopt},   // standard alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
}

TEST(Base64, EncodingsRoundTripEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
  for (std::size_t n = 0; n <= bytes.size(); n += 1) {
    const std::string_view part(bytes.data(), n);
    const std::string standard = base64_encode(part);
    // Each started group of three bytes takes four characters: 3 bytes give 4, and 4 bytes give 8.
    EXPECT_EQ(standard.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(standard), std::string(part)) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(part)), std::string(part)) << n;
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // The 16 bits split into 62, 63 and a last 1111, filled up with two zero bits to 60, which is
  // "8".
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  std::string out = "x:";
  append_base64(out, "fo");
  EXPECT_EQ(out, "x:Zm8=");
}

}  // namespace
}  // namespace tavrin::core
