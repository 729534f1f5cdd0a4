/*
 * Tests the build constants, the UUID formatter, the telemetry data with its stored hardware id,
 * and the desktop update check. The telemetry tests share a fixture with a fake keychain that
 * counts its calls, which shows when the cache answered instead. The update tests feed fixed
 * answers through FakeFetch and look at the URL and time budget it was given; one case uses a real
 * loopback socket to exercise the deadline. The small pattern helpers at the top check values that
 * differ from build to build or run to run.
 */
#include "app/build_info.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/local_fake_keychain.h"

namespace mvx::app {
namespace {

using test::LocalFakeKeychain;

// '#' matches a decimal digit, 'x' a lower-case hex digit, 'v' one of 8, 9, a, b; any other
// pattern character matches itself.
bool char_fits(char c, char p) {
  const bool digit = c >= '0' && c <= '9';
  if (p == '#') return digit;
  if (p == 'x') return digit || (c >= 'a' && c <= 'f');
  if (p == 'v') return c == '8' || c == '9' || c == 'a' || c == 'b';
  return c == p;
}

// The lengths must match first, which also keeps pattern[i] in range inside the loop.
bool shape(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (!char_fits(s[i], pattern[i])) return false;
  return true;
}

// The literal 4 is the version digit, and the 'v' after the next dash holds the variant, whose two
// top bits are 10 and so allow only 8, 9, a or b.
bool is_uuid_v4(std::string_view s) { return shape(s, "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx"); }

// Accepts exactly three runs of digits: "1.4.0" passes, "1.4" stops at two parts, and "1..0" or
// "1.4." fails on an empty part.
bool is_dotted_version(std::string_view s) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    // Without a further dot the length is npos, so substr takes the rest of the text as the last
    // part.
    const size_t len = dot == std::string_view::npos ? s.npos : dot - start;
    const std::string_view part = s.substr(start, len);
    if (part.empty() || part.find_first_not_of("0123456789") != part.npos) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

// ordered_json iterates in insertion order, so comparing this list also checks the order in which
// the keys are written out.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(BuildInfo, ConstantsHaveTheirFormsAndKeyOrder) {
  EXPECT_TRUE(is_dotted_version(build_version())) << build_version();
  // Seven lower-case hex digits are required, so a placeholder such as "unknown", also seven
  // characters long, would fail.
  EXPECT_TRUE(shape(build_commit(), "xxxxxxx")) << build_commit();
  EXPECT_TRUE(shape(build_time(), "####-##-## ##:## UTC")) << build_time();
  const auto j = build_info_json();
  EXPECT_THAT(keys(j), testing::ElementsAre("version", "commit", "buildTime"));
  EXPECT_EQ(j["buildTime"], std::string(build_time()));
}

// All-ones and all-zeros input show that the formatter both sets and clears the fixed bits: byte 8
// goes from ff to bf and from 00 to 80. In the mixed input, byte 6 goes from cd to 4d and byte 8
// from 01 to 81, while the other bytes pass through unchanged.
TEST(Uuid, VersionAndVariantBits) {
  std::array<uint8_t, 16> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(format_uuid_v4({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67,
                            0x89, 0xab, 0xcd, 0xef}),
            "01234567-89ab-4def-8123-456789abcdef");
  auto a = random_uuid_v4();
  auto b = random_uuid_v4();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(is_uuid_v4(*a)) << *a;
  // Two version 4 ids share 122 random bits' worth of space, so an accidental match is not a
  // practical concern.
  EXPECT_NE(*a, *b);
}

// The hardware id cache outlives a single test, so it is cleared on both sides of each one;
// otherwise an id made in one test would answer in the next and the keychain counts would be
// wrong.
class Telemetry : public testing::Test {
 protected:
  void SetUp() override { reset_hw_id_cache_for_tests(); }
  void TearDown() override { reset_hw_id_cache_for_tests(); }

  TelemetryMetaDto meta(std::string device = "", std::string user = "") {
    // The probe reads m_healthy when it is called, so a test can flip the flag between two calls.
    return telemetry_meta(Context::background(), std::move(device), std::move(user), m_keychain,
                          [this] { return m_healthy; });
  }

  LocalFakeKeychain m_keychain;
  bool m_healthy = true;
};

TEST_F(Telemetry, WithoutClientMakesHwIdOnceAndCachesIt) {
  const auto first = meta();
  EXPECT_EQ(first.device_id, "");
  EXPECT_EQ(first.user_id, "");
  EXPECT_EQ(first.build, build_time());
  EXPECT_TRUE(is_uuid_v4(first.hw_id)) << first.hw_id;
  EXPECT_EQ(m_keychain.items.at("hw-id-v1"), first.hw_id);

  // Taken after the first call has stored the id; an unchanged count later proves that the second
  // call did not reach the keychain, even with a different device and user.
  const int calls = m_keychain.calls();
  const auto second = meta("DEVICEID", "@ivan:corp.example");
  EXPECT_EQ(second.hw_id, first.hw_id);
  EXPECT_EQ(m_keychain.calls(), calls);  // served from the cache
  EXPECT_EQ(second.device_id, "DEVICEID");
  EXPECT_EQ(second.user_id, "@ivan:corp.example");
  EXPECT_THAT(keys(second.to_json()), testing::ElementsAre("deviceId", "build", "userId", "hwId"));

  // Another process (empty cache) reads the same id from the keychain.
  reset_hw_id_cache_for_tests();
  EXPECT_EQ(meta().hw_id, first.hw_id);
  // Still one write in total: after the cache was cleared, the id was read back and not made anew.
  EXPECT_EQ(m_keychain.sets, 1);
}

// An item that exists but is empty differs from a missing one: a missing item leads to a new id,
// while this one is left as it is and reported as an empty id.
TEST_F(Telemetry, EmptyStoredItemGivesEmptyAndIsNeverOverwritten) {
  m_keychain.items["hw-id-v1"] = "";
  EXPECT_EQ(meta().hw_id, "");
  EXPECT_EQ(meta().hw_id, "");
  EXPECT_EQ(m_keychain.sets, 0);
  EXPECT_EQ(m_keychain.gets, 2);  // nothing cached: each call reads again
  EXPECT_EQ(m_keychain.items.at("hw-id-v1"), "");
}

// While the probe says unhealthy, even an id that is already stored is not read. The empty answer
// is not cached either, so the stored id appears as soon as the probe recovers.
TEST_F(Telemetry, UnhealthyKeychainIsNotTouched) {
  m_keychain.items["hw-id-v1"] = "11111111-2222-4333-8444-555555555555";
  m_healthy = false;
  const auto dto = meta();
  EXPECT_EQ(dto.hw_id, "");
  EXPECT_EQ(dto.build, build_time());
  EXPECT_EQ(m_keychain.calls(), 0);

  m_healthy = true;
  EXPECT_EQ(meta().hw_id, "11111111-2222-4333-8444-555555555555");
}

// Walks through a failed read, a failed write and then a working keychain. An id that could not be
// stored is not reported, since the next process could not find it again, and neither failure is
// cached, so the last call makes a proper id.
TEST_F(Telemetry, FailuresGiveEmptyAndRetryNextTime) {
  m_keychain.fail_get = true;
  EXPECT_EQ(meta().hw_id, "");
  m_keychain.fail_get = false;

  m_keychain.fail_set = true;
  EXPECT_EQ(meta().hw_id, "");
  EXPECT_FALSE(m_keychain.items.contains("hw-id-v1"));
  m_keychain.fail_set = false;

  const auto made = meta().hw_id;
  EXPECT_TRUE(is_uuid_v4(made));
}

// With a null probe there is no evidence of health, so the keychain must stay untouched and the
// call must not try to invoke the empty function.
TEST_F(Telemetry, NoHealthProbeCountsAsUnhealthy) {
  const auto dto = telemetry_meta(Context::background(), "", "", m_keychain, nullptr);
  EXPECT_EQ(dto.hw_id, "");
  EXPECT_EQ(m_keychain.calls(), 0);
}

// A fetch that answers a fixed response and records the URL it was asked for.
struct FakeFetch {
  Result<http::Response> answer = http::Response{};
  std::string url;
  std::optional<Millis> remaining;  // of the context the fetch was given
  // The returned function captures `this`, so the FakeFetch must outlive it, and changes to
  // `answer` made after fn() still take effect.
  ManifestFetch fn() {
    return [this](const Context& ctx, const std::string& u) -> Result<http::Response> {
      url = u;
      remaining = ctx.remaining();
      return answer;
    };
  }
};

http::Response response(long status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The statuses 199, 200, 299 and 300 pin both edges of the accepted range. A missing, empty or
// wrongly typed version, or a url that is a number, rejects the manifest, whereas a notes value of
// the wrong type merely becomes null. Unknown fields are dropped from the output.
TEST(UpdateCheck, ReadsManifestOrAnswersNull) {
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> expected;  // UpdateInfo JSON, nullopt for null
  };
  const Case cases[] = {
      {200, R"({"version":"1.4.0","url":"https://dl/x.dmg","notes":"fixes","extra":[1]})",
       R"({"version":"1.4.0","url":"https://dl/x.dmg","notes":"fixes"})"},
      {200, R"({"version":"1.4.0","url":"https://dl/x.dmg"})",
       R"({"version":"1.4.0","url":"https://dl/x.dmg","notes":null})"},
      {299, R"({"version":"1.4.0","url":"u","notes":7})",
       R"({"version":"1.4.0","url":"u","notes":null})"},
      {404, R"({"version":"1.4.0","url":"u"})", std::nullopt},
      {500, R"({"version":"1.4.0","url":"u"})", std::nullopt},
      {199, R"({"version":"1.4.0","url":"u"})", std::nullopt},
      {300, R"({"version":"1.4.0","url":"u"})", std::nullopt},
      {200, "<html>not json</html>", std::nullopt},
      {200, "", std::nullopt},
      {200, R"(["1.4.0","u"])", std::nullopt},
      {200, R"({"version":"","url":"u"})", std::nullopt},
      {200, R"({"version":"1.4.0","url":42})", std::nullopt},
      {200, R"({"version":1.4,"url":"u"})", std::nullopt},
      {200, R"({"url":"u"})", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeFetch fetch;
    fetch.answer = response(c.status, c.body);
    const auto info =
        check_desktop_update(Context::background(), fetch.fn(), "https://corp.example");
    // Checked for each case, rejected ones included, so a null result is known to come from the
    // answer and not from a fetch that was skipped.
    EXPECT_EQ(fetch.url, "https://corp.example/morvex-desktop-version.json");
    if (c.expected) {
      ASSERT_TRUE(info) << c.body;
      EXPECT_EQ(update_info_json(info).dump(), *c.expected);
    } else {
      EXPECT_FALSE(info) << c.status << " " << c.body;
      EXPECT_TRUE(update_info_json(info).is_null());
    }
  }
}

// An origin with a trailing slash must lead to the same address as one without. A transport error
// and an empty fetch function both give null, so the caller sees no exception.
TEST(UpdateCheck, TransportFailureIsNullAndOriginSlashIsNotDoubled) {
  FakeFetch fetch;
  fetch.answer = Error(ErrorKind::Transport, "Could not resolve host");
  EXPECT_FALSE(check_desktop_update(Context::background(), fetch.fn(), "https://corp.example/"));
  EXPECT_EQ(fetch.url, "https://corp.example/morvex-desktop-version.json");
  EXPECT_FALSE(check_desktop_update(Context::background(), ManifestFetch{}, "https://x"));
}

TEST(UpdateCheck, HasAnOverallDeadline) {
  FakeFetch fetch;
  fetch.answer = response(200, R"({"version":"1.4.0","url":"u"})");
  ASSERT_TRUE(check_desktop_update(Context::background(), fetch.fn(), "https://corp.example"));
  ASSERT_TRUE(fetch.remaining);
  // The budget is read inside the fetch, after some time has already passed, so it may be at most
  // the full deadline. The five seconds of slack keep a slow machine from failing the lower bound.
  EXPECT_LE(*fetch.remaining, kUpdateCheckDeadline);
  EXPECT_GT(*fetch.remaining, kUpdateCheckDeadline - std::chrono::seconds(5));

  // A manifest host that takes the connection and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still zero, so the kernel picks a free one and getsockname writes it back into
  // addr for the URL below.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept: the kernel completes the connection from the backlog, so the client
  // connects, sends its request and then waits for an answer that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  http::Client client;
  const auto started = Clock::now();
  // The deadline is cut to 300 ms here, so the test exercises the real time-out without waiting
  // for the default one.
  EXPECT_FALSE(check_desktop_update(Context::background(), manifest_fetch_via(client),
                                    fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)),
                                    std::chrono::milliseconds(300)));
  // The bound is far above 300 ms to tolerate a busy machine, yet still catches a call that
  // ignores its deadline and hangs.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  ::close(listener);
}

}  // namespace
}  // namespace mvx::app
