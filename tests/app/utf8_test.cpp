#include "app/utf8.h"

#include <gtest/gtest.h>

namespace mvx::app::utf8 {
namespace {

TEST(Utf8, ValidRejectsMalformedSequences) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"ё ← \xF0\x9F\x98\x80", true},
      {"\xED\x9F\xBF", true},        // U+D7FF, just below the surrogates
      {"\xF4\x8F\xBF\xBF", true},    // U+10FFFF
      {"\x80", false},               // lone continuation byte
      {"\xC0\xAF", false},           // overlong "/"
      {"\xE0\x80\xAF", false},       // overlong "/"
      {"\xED\xA0\x80", false},       // surrogate U+D800
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xD1", false},               // truncated at the end
      {"\xE2\x86", false},
      {"\xE2\x86x", false},
  };
  for (const auto& [bytes, ok] : cases)
    EXPECT_EQ(valid(bytes), ok) << testing::PrintToString(bytes);
}

TEST(Utf8, LossyReplacesEachBadSequenceOnce) {
  EXPECT_EQ(lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy("\xE2\x86" "x"), "\xEF\xBF\xBD" "x");  // truncated character: one U+FFFD
  EXPECT_EQ(lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy("ё"), "ё");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, LS
  // A zero-width space is not white space.
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("ё"), "ё");
}

}  // namespace
}  // namespace mvx::app::utf8
