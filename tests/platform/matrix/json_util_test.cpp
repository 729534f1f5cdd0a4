#include "platform/matrix/json_util.h"

#include <gtest/gtest.h>

namespace mvx::matrix {
namespace {

// Strings are written as dump_json writes them, whatever byte needs escaping and wherever it
// falls (within the first eight bytes, at a block's edge, near the end).
TEST(JsonText, StringsAreWrittenAsDumpWritesThem) {
  std::vector<std::string> cases = {"", "a", "plain ascii text longer than eight", "caf\xc3\xa9 au lait \xe2\x82\xac",
                                    "bad \xff utf-8 in the middle", "del \x7f here", std::string("nul \0 inside", 12)};
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\t'}) {
    for (size_t at : {0, 3, 7, 8, 9, 15, 16, 23}) {
      std::string s(24, 'x');
      s[at] = special;
      cases.push_back(s);
    }
  }
  for (const auto& s : cases) {
    std::string out = "[";
    append_json_string(out, s);
    EXPECT_EQ(out, "[" + dump_json(Json(s))) << dump_json(Json(s));
  }
}

// Small objects are searched by length first, larger ones through the tree: either way a key
// is found only when it is there, and keys of one length are told apart.
TEST(JsonText, MembersOfSmallAndLargeObjects) {
  Json small = {{"type", "t"}, {"sender", "@a:x"}, {"content", Json::object()}, {"room_id", "!r:x"}};
  Json large = small;
  for (int i = 0; i < 12; ++i) large["key" + std::to_string(i)] = i;
  for (const Json* obj : {&small, &large}) {
    EXPECT_EQ(string_member(*obj, "room_id"), "!r:x");
    EXPECT_NE(object_member(*obj, "content"), nullptr);
    EXPECT_EQ(member(*obj, "contenu"), nullptr);  // the length of "content", not its bytes
    EXPECT_EQ(member(*obj, "typ"), nullptr);
    EXPECT_EQ(member(*obj, ""), nullptr);
  }
  EXPECT_EQ(int_member(large, "key11"), 11);
  EXPECT_EQ(member(Json::array({1}), "type"), nullptr);
}

}  // namespace
}  // namespace mvx::matrix
