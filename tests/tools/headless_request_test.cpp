// The request lines of morvex-headless: read_request_line gives the value nlohmann's parser
// gives, down to each number's kind and each object's key order.
#include "request_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvx::headless {
namespace {

using json = nlohmann::ordered_json;

// Equal values of equal kinds (operator== takes 1 and 1u for the same) in the same key order.
bool same(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_discarded()) return true;  // discarded values never compare equal
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !same(*i, *j)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) return a.get<double>() == b.get<double>() && std::signbit(a.get<double>()) == std::signbit(b.get<double>());
  return a == b;
}

TEST(HeadlessRequest, LinesReadAsNlohmannReadsThem) {
  const std::string page = json{{"folder", "f"}, {"items", json::array({{{"id", "m1"}, {"ts", "2026-01-01T10:00:00Z"}}})}}.dump();
  const std::string lines[] = {
      R"({"id":1,"cmd":"ping","args":{"name":"me"}})",
      json{{"id", 2}, {"cmd", "mail_cache_upsert_list_v2"}, {"args", {{"gen", 0}, {"itemsJson", page}}}}.dump(),
      R"({"id":-3,"cmd":"x","args":{"a":0,"b":-0,"c":-0.0,"d":1.0,"e":1e2,"f":-7,"g":18446744073709551615}})",
      R"({"id":4,"cmd":"x","args":{"a":-0}})",
      R"({"id":5,"cmd":"x","args":{"s":"-0"}})",
      R"({"id":6,"cmd":"x","args":{"n":0,"s":"x -0, y"}})",
      R"({"id":7,"cmd":"x","args":{"big":123456789012345678901234567890,"neg":-9223372036854775809}})",
      R"({"id":8,"cmd":"x","cmd":"y","args":{"k":1,"j":2,"k":3}})",
      R"({"id":9,"cmd":"x","args":{"t":"\u00e9\ud83d\ude00\n\"\\","u":"Привет","z":null,"b":[true,false]}})",
      R"({"id":10,"cmd":"x","args":{"tiny":4.9e-324,"under":1e-400,"pi":3.141592653589793}})",
      "\xef\xbb\xbf{\"id\":11,\"cmd\":\"ping\"}",
      "  {\"id\":12,\"cmd\":\"ping\"}\r",
      std::string("{\"id\":13,\"cmd\":\"x\",\"args\":") + std::string(1100, '[') + std::string(1100, ']') + "}",
      R"({"id":14,"cmd":"x","args":{"over":1e400}})",
      R"({"id":15,"cmd":"x")",
      R"({"id":16,"cmd":"x","args":{"s":"\udc00"}})",
      "{\"id\":17,\"cmd\":\"x\",\"args\":{\"s\":\"\xff\"}}",
      "{\"id\":18,\"cmd\":\"x\",\"args\":{\"s\":\"a\tb\"}}",
      R"({"id":19} trailing)",
      std::string("{\"id\":20,\"cmd\":\"ping\"}\0", 23),  // nlohmann stops at the NUL
      R"([1,2])",
      "",
  };
  for (const auto& line : lines) {
    const json want = json::parse(line, nullptr, false);
    const json got = read_request_line(line);
    EXPECT_TRUE(same(got, want)) << line.substr(0, 200) << "\n got " << got.dump() << "\nwant " << want.dump();
  }
}

// One parser per thread serves lines of any size in turn (a fresh one past 2 MiB), with a
// line it refuses between them.
TEST(HeadlessRequest, LinesOfAnySizeInTurn) {
  auto line_of = [](size_t n) {
    return R"({"id":1,"cmd":"x","args":{"itemsJson":")" + std::string(n, 'p') + R"(é","n":)" + std::to_string(n) + "}}";
  };
  const std::vector<std::string> lines = {line_of(5 << 20), line_of(900000), line_of(3), R"({"id":2,"cmd":)",
                                          line_of(0), line_of(5 << 20)};
  for (const auto& line : lines) {
    const json want = json::parse(line, nullptr, false);
    const json got = read_request_line(line);
    EXPECT_TRUE(same(got, want)) << line.substr(0, 100);
  }
}

TEST(HeadlessRequest, MinusZeroIsToldApartFromZero) {
  EXPECT_TRUE(read_request_line(R"({"a":-0})")["a"].is_number_integer());
  EXPECT_TRUE(read_request_line(R"({"a":0})")["a"].is_number_unsigned());
  EXPECT_TRUE(read_request_line(R"({"a":[1,-0]})")["a"][1].is_number_integer());
}

}  // namespace
}  // namespace mvx::headless
