/*
 * Checks how links handed to the application are parsed and routed. parse_url gives a normalised
 * URL or nothing; on_deep_link_urls takes a JSON batch and either emits one event, writes one
 * reason to stderr, or stays silent. The fixture's run() passes a batch through the handler and
 * returns just the events that call added, with its stderr text, so a test can compare both.
 * Delivery of a sign-in return also depends on shared state, pending_oauth, which a test has to
 * fill beforehand.
 */
#include <gtest/gtest.h>

#include "app/deep_links.h"
#include "main/app_commands.h"
#include "session/session_types.h"
#include "support/dispatch_harness.h"

namespace mvx::app {
namespace {

using json = shell::Json;

TEST(ParseUrl, NormalisesLikeAUrlParser) {
  // Only the scheme is lower-cased: the host keeps its capitals ("Room"). Outer whitespace is
  // trimmed, inner spaces and non-ASCII bytes are percent-encoded byte by byte (D0 B9 gives
  // %D0%B9), and an existing escape such as %41 is neither decoded nor escaped again. A path
  // without a leading slash is opaque and keeps its space.
  const std::pair<const char*, const char*> cases[] = {
      {"morvex://room/abc", "morvex://room/abc"},
      {"MORVEX://Room/abc", "morvex://Room/abc"},
      {"  morvex://room/a b\n", "morvex://room/a%20b"},
      {"morvex://room/x/../y/./z", "morvex://room/y/z"},
      {"morvex://room/\xD0\xB9", "morvex://room/%D0%B9"},
      {"morvex://room/%41", "morvex://room/%41"},
      {"morvex://host:8080/p?q=1 2#f g", "morvex://host:8080/p?q=1%202#f%20g"},
      {"morvex:opaque path", "morvex:opaque path"},
      {"raveda.quorvel.call.desktop:/oidc-callback?code=a&state=b",
       "raveda.quorvel.call.desktop:/oidc-callback?code=a&state=b"},
  };
  for (auto [in, out] : cases) {
    auto u = parse_url(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->text, out) << in;
  }
  // Each entry breaks one rule: no scheme, a scheme that starts with a digit, is empty or holds a
  // space, a space in the host, a port above 65535, a port that is not a number.
  for (const char* bad : {"", "no scheme here", "1morvex://x", "://x", "mor vex://x", "morvex://ho st/",
                          "morvex://host:99999/", "morvex://host:8a/"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(ParseUrl, SplitsAuthorityAndPath) {
  // Two slashes make "oidc-callback" the authority and leave the path empty, while the single
  // slash of kOidcRedirect makes it a path with no authority. The two spellings are therefore
  // different links.
  auto u = parse_url("raveda.quorvel.call.desktop://oidc-callback");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->authority, std::optional<std::string>("oidc-callback"));
  EXPECT_EQ(u->path, "");
  auto r = parse_url(kOidcRedirect);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->authority);
  EXPECT_EQ(r->path, "/oidc-callback");
}

class DeepLinks : public testing::Test {
 protected:
  DeepLinks() { install_seams(); }

  testutil::DispatchHarness h{false};

  std::vector<shell::EmittedEvent> run(const json& batch, std::string* err = nullptr) {
    // The harness keeps the events of earlier calls, so the count taken here marks where this
    // batch's own events begin. A test may then call run() several times.
    const size_t before = h.shell.events().size();
    testing::internal::CaptureStderr();
    on_deep_link_urls(h.handle, batch);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    auto all = h.shell.events();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // Having a value is what marks a sign-in as pending; its fields stay at their defaults. The lock
  // is held until the end of the statement, so the handler can take it afterwards.
  void start_browser_sign_in() { *h.state.pending_oauth.lock() = session::PendingOauth{}; }
};

TEST_F(DeepLinks, AppSchemeLinkBecomesOneDeepLinkEventForEveryWindow) {
  std::string err;
  auto ev = run(json::array({"morvex://room/!abc:server?via=x"}), &err);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "deep-link");
  EXPECT_EQ(ev[0].target, "");
  EXPECT_EQ(ev[0].payload, json("morvex://room/!abc:server?via=x"));
  EXPECT_EQ(err, "");
  // The handler never brings the window back.
  h.shell.hide_window("main");
  run(json::array({"morvex://x"}));
  EXPECT_FALSE(h.shell.window("main")->visible);
}

TEST_F(DeepLinks, CapitalSchemeIsLowerCasedAndOnlyTheFirstLinkCounts) {
  // The second link is valid too, yet it yields neither an event of its own nor a place in the
  // payload.
  auto ev = run(json::array({"MORVEX://Call/1", "morvex://call/2"}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, json("morvex://Call/1"));
}

TEST_F(DeepLinks, SignInReturnReachesTheUiOnlyWhileASignInIsPending) {
  const json link = json::array({"raveda.quorvel.call.desktop:/oidc-callback?code=C0DE&state=ST"});
  std::string err;
  EXPECT_TRUE(run(link, &err).empty());
  // The whole text is compared, so the message cannot contain the link's code or state.
  EXPECT_EQ(err, "[deep-link] возврат входа, а вход в этом процессе не начат — пропущен\n");

  start_browser_sign_in();
  auto ev = run(link, &err);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "oauth-callback");
  EXPECT_EQ(ev[0].target, "main") << "the code and state go to the main window only";
  EXPECT_EQ(ev[0].payload, json("raveda.quorvel.call.desktop:/oidc-callback?code=C0DE&state=ST"));
  EXPECT_EQ(err, "");
  EXPECT_TRUE(h.state.pending_oauth.lock()->has_value()) << "the handler never changes it";
}

TEST_F(DeepLinks, OtherLinksAreDroppedWithTheirReason) {
  // With a sign-in pending, a refusal below can only come from the link itself. The first four
  // parse but differ from the redirect in authority, path, trailing slash or scheme; the last does
  // not parse at all.
  start_browser_sign_in();
  const std::pair<const char*, const char*> cases[] = {
      {"raveda.quorvel.call.desktop://oidc-callback", "чужая схема, authority или путь"},
      {"raveda.quorvel.call.desktop:/other", "чужая схема, authority или путь"},
      {"raveda.quorvel.call.desktop:/oidc-callback/", "чужая схема, authority или путь"},
      {"https://example.org/oidc-callback", "чужая схема, authority или путь"},
      {"not a url", "не разбирается как URL"},
  };
  for (auto [link, reason] : cases) {
    std::string err;
    EXPECT_TRUE(run(json::array({link}), &err).empty()) << link;
    EXPECT_EQ(err, std::string("[deep-link] ссылка пропущена: ") + reason + "\n") << link;
  }
}

TEST_F(DeepLinks, UnreadableOrEmptyBatchesAreIgnoredSilently) {
  for (const json& batch : {json::array(), json("morvex://x"), json::array({1, "morvex://x"}), json(nullptr),
                            json::object({{"url", "morvex://x"}})}) {
    std::string err;
    EXPECT_TRUE(run(batch, &err).empty()) << batch.dump();
    EXPECT_EQ(err, "") << batch.dump();
  }
}

}  // namespace
}  // namespace mvx::app

namespace mvx::app {
namespace {

// Dot segments that leave a path starting with "//" do not turn it into an authority: the
// normalised text keeps it a path, and reads back as itself.
TEST(ParseUrl, APathLeftStartingWithTwoSlashesStaysAPath) {
  // Resolving "/a/..//evil/x" leaves "//evil/x". Written straight after "morvex:", that would read
  // as the host "evil", so the text keeps a "/." in front: "morvex:/.//evil/x".
  for (const char* in : {"morvex:/.//evil/x", "morvex:/a/..//evil/x", "x:/.//]2e/r 0"}) {
    auto u = parse_url(in);
    ASSERT_TRUE(u) << in;
    EXPECT_FALSE(u->authority) << in;
    EXPECT_TRUE(u->path.starts_with("//")) << in << ": " << u->path;
    EXPECT_TRUE(u->text.starts_with(u->scheme + ":/.//")) << u->text;
    // Parsing the normalised text again must change nothing, otherwise a link could gain a host on
    // its second pass through the parser.
    auto again = parse_url(u->text);
    ASSERT_TRUE(again) << u->text;
    EXPECT_EQ(again->text, u->text);
    EXPECT_FALSE(again->authority) << u->text;
  }
}

}  // namespace
}  // namespace mvx::app
