#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace text = emberlink::text;

namespace {

using namespace std::string_view_literals;

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
  return out;
}

// Every ill-formed sequence is refused, and the lossy decoding replaces each maximal subpart
// with one U+FFFD (the Unicode recommended practice), so a truncated character costs one
// replacement and the byte after it survives.
TEST(TextUtf8, StrictDecodingAndMaximalSubparts) {
  struct Row {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
  };
  const Row rows[] = {
      {"G0 X1", true, "G0 X1"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xa5", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xa5"},  // é € 🔥
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},                                        // U+10FFFF
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                                      // overlong '/'
      {"\xe0\x80\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                      // overlong, 3 bytes
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                      // a surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},      // above U+10FFFF
      {"\xe2\x82X", false, "\xef\xbf\xbdX"},                                                // truncated
      {"ok\xe2\x82", false, "ok\xef\xbf\xbd"},                                              // truncated at end
      {"\x80ok", false, "\xef\xbf\xbdok"},                                                  // stray continuation
      {"\xff", false, "\xef\xbf\xbd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(hex(row.bytes));
    EXPECT_EQ(text::valid_utf8(row.bytes), row.valid);
    EXPECT_EQ(text::decode_utf8_lossy(row.bytes), row.lossy);
  }
}

TEST(TextUtf8, TrimRemovesWhiteSpaceOnlyAndNeverSplitsACharacter) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {" \t ok \r\n", "ok"},
      {"\xc2\xa0ok\xe3\x80\x80", "ok"},            // NBSP, ideographic space
      {"\xe2\x80\xa8ok\xc2\x85", "ok"},            // line separator, NEL
      {"\xe2\x80\x8bok", "\xe2\x80\x8bok"},        // zero-width space is not White_Space
      {"ok \xa0", "ok \xa0"},                      // a stray byte is not a space, and stops the trim
      {"\xe3\x80", "\xe3\x80"},                    // a truncated space is kept whole
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(hex(row.in));
    EXPECT_EQ(text::trim(row.in), row.out);
  }
  EXPECT_EQ(text::first_chars("\xc3\xa9\xe2\x82\xac" "ab", 2), "\xc3\xa9\xe2\x82\xac"sv);
}

}  // namespace
