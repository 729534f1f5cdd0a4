/*
 * Drives commands end to end through a test harness: a call goes in by name, the dispatcher looks
 * the name up, checks where the call came from and runs the registered handler, and the answer
 * comes back for inspection. The outcome has two levels: `taken` tells whether the dispatcher
 * accepted the call, `ok` whether the accepted call succeeded. A harness built with `false` starts
 * with an empty registry, so a test adds just the handlers it needs under names that exist in the
 * table. The default one carries the real handlers. Two further groups check the table itself and
 * the one-shot reply channel.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/app_commands.h"
#include "app/command_table.h"
#include "support/dispatch_harness.h"

namespace mvx::app {
namespace {

using json = nlohmann::ordered_json;
using testutil::CallOptions;
using testutil::DispatchHarness;

// The totals are pinned on purpose: adding or removing a command means changing them here. The
// table size and the size of the name set are both compared with 267, because a duplicated name
// would leave the table at 267 rows but shrink the set to 266.
TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 267u);
  size_t sync = 0;
  std::set<std::string_view> names;
  for (const auto& c : table) {
    // Both bounds are reached by real names: "ping" has 4 characters and
    // "mail_cache_reconcile_candidates" has 31. A shorter or longer new name fails here.
    EXPECT_GE(c.name.size(), 4u);
    EXPECT_LE(c.name.size(), 31u);
    EXPECT_GE(c.subsystem, 1);
    EXPECT_LE(c.subsystem, 12);
    names.insert(c.name);
    if (c.mode == CommandMode::Sync) ++sync;
  }
  EXPECT_EQ(names.size(), 267u);
  EXPECT_EQ(sync, 17u);
  // find_command returns a pointer that is null for an unknown name, so the names dereferenced
  // here must stay in the table.
  EXPECT_EQ(find_command("ping")->mode, CommandMode::Sync);
  // The two openers decrypt or decode up to hundreds of MiB: never on the UI thread.
  EXPECT_EQ(find_command("open_cached_attachment")->mode, CommandMode::Async);
  EXPECT_EQ(find_command("open_bytes_in_system")->mode, CommandMode::Async);
  EXPECT_EQ(find_command("mail_cache_reconcile_candidates")->mode, CommandMode::Async);
  EXPECT_EQ(find_command("set_tray_tooltip")->subsystem, 9);
}

TEST(CommandTable, LookupIsExact) {
  // Near misses of real names: other case, padding, a trailing newline, one character too few or
  // too many. The last one has 32 characters, just past the longest name in the table.
  for (const char* name : {"Ping", "PING", " ping", "ping ", "pin", "", "pingx", "ping\n",
                           "mail_cache_reconcile_candidatesx"})
    EXPECT_EQ(find_command(name), nullptr) << name;
  EXPECT_NE(find_command("mail_cache_reconcile_candidates"), nullptr);
}

// The greeting is compared with the helper and then with the literal text, so a change inside
// ping_greeting itself is noticed too.
TEST(Dispatcher, PingGreetsThroughTheShell) {
  DispatchHarness h;
  auto a = h.call("ping", {{"name", "Аня"}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, ping_greeting("headless", "Аня"));
  EXPECT_EQ(a.value, "Мост headless работает (привет, Аня)");
}

TEST(Dispatcher, UnknownNamesAreNotTaken) {
  DispatchHarness h;
  // The names cover wrong case, padding and lengths outside the table's 4 to 31, such as "abc"
  // with 3 and the last one with 34, as well as a plausible length that is simply not listed.
  for (const char* name : {"Ping", " ping", "", "no_such_command_here", "abc",
                           "a_name_that_is_much_longer_than_31"}) {
    auto a = h.call(name, {{"name", "x"}});
    EXPECT_FALSE(a.taken) << name;
    EXPECT_NE(a.error().find(name), std::string::npos);
  }
}

TEST(Dispatcher, OnlyTheMainWindowsTopPageOfTheAppOriginIsAnswered) {
  DispatchHarness h(false);
  // Counts handler runs, so the test can tell a refused call from one whose handler ran but whose
  // answer was dropped.
  std::atomic<int> runs{0};
  h.registry.add("secure_kv_load_all", [&](Invocation&) -> Result<json> {
    ++runs;
    return json(nullptr);
  });
  struct Case {
    const char* what;
    CallOptions opt;
    bool taken;
  };
  // The first case uses the default options, which stand for the main page. Each other case
  // changes one property of them, so a refusal can be put down to that property alone.
  std::vector<Case> cases = {
      {"main page", {}, true},
      {"mini-app window", {.window = "miniapp-1"}, false},
      {"label differs in case", {.window = "Main"}, false},
      {"other origin", {.origin = "https://evil.example"}, false},
      {"origin with other host", {.origin = "app://other"}, false},
      {"sub-frame", {.main_frame = false}, false},
  };
  for (auto& c : cases) {
    auto a = h.call("secure_kv_load_all", {{"owner", "@a:b"}}, c.opt);
    EXPECT_EQ(a.taken, c.taken) << c.what;
  }
  // Six calls were made and just the first may reach the handler.
  EXPECT_EQ(runs.load(), 1);
}

// A handler with the argument kinds the table uses, to check the shared reading rules.
Result<json> echo_args(Invocation& inv) {
  // MVX_TRY leaves the handler with the error at once, so the order of these two lines decides
  // which bad argument is reported.
  auto unread = MVX_TRY(inv.args.req<uint32_t>("unread"));
  auto teardown = MVX_TRY(inv.args.opt<bool>("teardown"));
  // The word "absent" keeps a missing or null optional distinguishable from an explicit false.
  return json{{"unread", unread}, {"teardown", teardown ? json(*teardown) : json("absent")}};
}

TEST(Dispatcher, ArgumentReadingRules) {
  DispatchHarness h(false);
  h.registry.add("set_taskbar_badge", echo_args);
  struct Case {
    const char* what;
    json args;
    bool ok;
    const char* expect;  // part of the result (ok) or of the error text
  };
  // The limits are those of uint32_t: 4294967295 is read, 4294967296 and -1 are refused instead of
  // wrapping, and 1.5 is refused instead of being cut to 1. Arguments that are no object count as
  // having no keys, so they give the same error as a missing one. Null is accepted for the
  // optional key just like its absence.
  std::vector<Case> cases = {
      {"zero", {{"unread", 0}}, true, "\"unread\":0"},
      {"u32 max", {{"unread", 4294967295u}}, true, "4294967295"},
      {"u32 max + 1", {{"unread", 4294967296ull}}, false, "`unread`"},
      {"negative", {{"unread", -1}}, false, "`unread`"},
      {"fraction", {{"unread", 1.5}}, false, "`unread`"},
      {"text", {{"unread", "3"}}, false, "`unread`"},
      {"missing", json::object(), false, "missing required key unread"},
      {"not an object", json::array({1, 2}), false, "missing required key unread"},
      {"null args", json(nullptr), false, "missing required key unread"},
      {"null optional", {{"unread", 1}, {"teardown", nullptr}}, true, "absent"},
      {"absent optional", {{"unread", 1}}, true, "absent"},
      {"optional given", {{"unread", 1}, {"teardown", true}}, true, "true"},
      {"optional wrong type", {{"unread", 1}, {"teardown", "yes"}}, false, "`teardown`"},
      {"extra keys ignored", {{"unread", 2}, {"other", {1, 2}}}, true, "\"unread\":2"},
  };
  for (auto& c : cases) {
    auto a = h.call("set_taskbar_badge", c.args);
    // Bad arguments do not make a call untaken: the command is known, so the failure arrives as
    // its answer.
    ASSERT_TRUE(a.taken) << c.what;
    EXPECT_EQ(a.ok, c.ok) << c.what << ": " << a.value.dump();
    std::string text = a.ok ? a.value.dump() : a.error();
    EXPECT_NE(text.find(c.expect), std::string::npos) << c.what << ": " << text;
    if (!a.ok) {
      EXPECT_NE(text.find("set_taskbar_badge"), std::string::npos) << c.what;
    }
  }
}

TEST(Dispatcher, FirstFailingArgumentInDeclaredOrderIsReported) {
  DispatchHarness h(false);
  h.registry.add("set_taskbar_badge", echo_args);
  // Both values are wrong, but reading stops at -5 for `unread`, so the 7 for `teardown` must not
  // be mentioned.
  auto a = h.call("set_taskbar_badge", {{"unread", -5}, {"teardown", 7}});
  ASSERT_FALSE(a.ok);
  EXPECT_NE(a.error().find("`unread`"), std::string::npos);
  EXPECT_EQ(a.error().find("`teardown`"), std::string::npos);
}

TEST(Dispatcher, RawBodyFailsAtTheFirstJsonArgumentButReachesRawCommands) {
  DispatchHarness h(false);
  h.registry.add("set_taskbar_badge", echo_args);
  // This handler reads the call's raw body and headers directly and never touches inv.args, which
  // is why a raw body does not make it fail.
  h.registry.add("kb_file_upload", [](Invocation& inv) -> Result<json> {
    return json{{"bytes", inv.call.raw_body ? inv.call.raw_body->size() : 0}, {"headers", inv.call.headers.size()}};
  });
  auto bad = h.call("set_taskbar_badge", json::object(), {.raw_body = std::string("\x01\x02", 2)});
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(bad.error().find("raw body"), std::string::npos);
  // The explicit length 7 keeps the zero byte and what follows it; without it the string would end
  // after "abc" and the count would be 3.
  auto raw = h.call("kb_file_upload", json::object(),
                    {.raw_body = std::string("abc\0def", 7), .headers = {{"x-kb-name", "a.pdf"}}});
  ASSERT_TRUE(raw.ok) << raw.error();
  EXPECT_EQ(raw.value["bytes"], 7);
  EXPECT_EQ(raw.value["headers"], 1);
}

TEST(Dispatcher, HostPlatformIgnoresArguments) {
  DispatchHarness h;
  for (json args : {json::object(), json{{"x", 1}}, json::array()}) {
    auto a = h.call("host_platform", args);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, "macos");
  }
}

// Null is an error for this required argument, whereas a null optional one reads as absent.
TEST(Dispatcher, PingArgumentErrorsProduceNoGreeting) {
  DispatchHarness h;
  for (json args : {json::object(), json{{"name", 5}}, json{{"name", nullptr}}}) {
    auto a = h.call("ping", args);
    ASSERT_TRUE(a.taken);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error().find("Мост"), std::string::npos);
    EXPECT_NE(a.error().find("`name`"), std::string::npos);
  }
}

// Ties the table to the real registry: a row added without a registered handler fails here under
// its name.
TEST(Dispatcher, EveryCommandOfTheTableIsBuilt) {
  DispatchHarness h;
  for (const auto& info : app::command_table()) EXPECT_TRUE(h.registry.has(info.name)) << info.name;
}

// A listed name with no handler is still taken and answered with an error, unlike an unlisted
// name, which is not taken at all.
TEST(Dispatcher, ACommandWithoutAHandlerSaysItIsNotBuilt) {
  DispatchHarness h(false);  // nothing registered
  for (const char* name : {"mail_request", "ping"}) {
    auto a = h.call(name, json::object());
    ASSERT_TRUE(a.taken);
    ASSERT_FALSE(a.ok);
    EXPECT_NE(a.error().find(name), std::string::npos);
    EXPECT_NE(a.error().find("не реализована"), std::string::npos);
  }
}

TEST(Dispatcher, ConcurrentAsyncCallsAreEachAnsweredExactlyOnce) {
  DispatchHarness h(false);
  std::atomic<int> running{0}, peak{0};
  h.registry.add("store_owned", [&](Invocation& inv) -> Result<json> {
    int now = ++running;
    // Raises the peak without a lock. When another thread changes it first, the failed exchange
    // reloads p and the condition is tested again: with now = 2 and a peak that has meanwhile
    // become 3, the loop ends and 3 stays.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    (void)inv.ctx.sleep_for(std::chrono::milliseconds(20));
    --running;
    return json(true);
  });
  constexpr int kCalls = 64;
  std::vector<std::future<testutil::Answer>> futures;
  std::atomic<int> sink_calls{0};
  // All calls are started before the first wait; waiting inside this loop would run them one by
  // one and the peak would stay at 1.
  for (int i = 0; i < kCalls; ++i) futures.push_back(h.start("store_owned"));
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto a = f.get();  // a second answer would make the promise throw
    EXPECT_TRUE(a.ok);
    ++sink_calls;
  }
  EXPECT_EQ(sink_calls.load(), kCalls);
  EXPECT_GT(peak.load(), 1) << "asynchronous calls should overlap";
}

TEST(Dispatcher, HandlerExceptionsStillAnswerOnce) {
  DispatchHarness h(false);
  h.registry.add("store_owned", [](Invocation&) -> Result<json> { throw std::runtime_error("boom"); });
  // Throws something not derived from std::exception, so it carries no message to look for; the
  // test asks just for a failed answer.
  h.registry.add("build_info", [](Invocation&) -> Result<json> { throw 42; });
  auto a = h.call("store_owned");
  ASSERT_TRUE(a.taken);
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.error().find("boom"), std::string::npos);
  auto b = h.call("build_info");
  EXPECT_FALSE(b.ok);
}

// A command may answer with JSON text it wrote itself: it reaches the shell as those very
// bytes (never parsed and written again), in either mode; its errors and exceptions are
// answered like any handler's; the commands answering values are untouched.
TEST(Dispatcher, ReadyTextAnswersReachTheShellAsTheyAre) {
  DispatchHarness h(false);
  // Parsing and writing this again would drop the spaces and turn 2.50 into 2.5, so a round trip
  // would show.
  const std::string text = "[ {\"b\":1, \"a\":\"Ёж \\\"x\\\"\"} ,2.50]";  // not as a value would be written
  std::atomic<int> step{0};
  auto answer = [&](Invocation&) -> Result<shell::JsonText> {
    // The three calls made for each command walk through the outcomes in turn: text, returned
    // error, exception. The counter is set back to 0 before the next command.
    switch (step.fetch_add(1)) {
      case 0: return shell::JsonText{text};
      case 1: return make_error("не залогинен");
      default: throw std::runtime_error("boom");
    }
  };
  h.registry.add_text("list_rooms", answer);        // asynchronous
  h.registry.add_text("timeline_reactive_enabled", answer);  // synchronous
  h.registry.add("host_platform", [](Invocation&) -> Result<json> { return json("macos"); });
  // Guards the premise of the test: if this command became asynchronous, the synchronous path
  // would no longer be covered.
  ASSERT_EQ(find_command("timeline_reactive_enabled")->mode, CommandMode::Sync);
  for (const char* cmd : {"list_rooms", "timeline_reactive_enabled"}) {
    step = 0;
    auto a = h.call(cmd);
    ASSERT_TRUE(a.ok) << cmd << ": " << a.error();
    EXPECT_EQ(a.text, text) << cmd;
    EXPECT_EQ(a.value, json::parse(text)) << cmd;
    auto e = h.call(cmd);
    EXPECT_FALSE(e.ok) << cmd;
    EXPECT_EQ(e.error(), "не залогинен") << cmd;
    EXPECT_EQ(e.text, std::nullopt) << cmd;
    auto p = h.call(cmd);
    EXPECT_FALSE(p.ok) << cmd;
    EXPECT_NE(p.error().find("boom"), std::string::npos) << cmd;
  }
  auto v = h.call("host_platform");
  EXPECT_EQ(v.value, "macos");
  EXPECT_EQ(v.text, std::nullopt);
}

// The answer channel: the first answer wins whatever its kind; a sink of values gets ready
// text parsed; a value's text is written compactly with invalid UTF-8 replaced.
TEST(Reply, AnswersOnceAndGivesEachSinkItsForm) {
  std::vector<std::string> got;
  shell::Reply bodies([&](bool ok, shell::ReplyBody b) {
    got.push_back(std::string(ok ? "ok " : "error ") + (b.is_text() ? "text " : "value ") + std::move(b).to_text());
  });
  // Three answers are offered, a text, a value and an error; one entry in `got` shows that the
  // later two were dropped.
  bodies.resolve_body(shell::ReplyBody(shell::JsonText{"[1, 2]"}));
  bodies.resolve(json(3));
  bodies.reject("late");
  EXPECT_EQ(got, std::vector<std::string>{"ok text [1, 2]"});

  json value;
  shell::Reply values([&](bool, json v) { value = std::move(v); });
  values.resolve_body(shell::ReplyBody(shell::JsonText{"{\"z\": [true, null], \"a\": \"é\"}"}));
  EXPECT_EQ(value, (json{{"z", {true, nullptr}}, {"a", "é"}}));
  EXPECT_EQ(value.begin().key(), "z");  // the order of the text is kept

  got.clear();
  shell::Reply rejected([&](bool ok, shell::ReplyBody b) {
    got.push_back(std::string(ok ? "ok " : "error ") + std::move(b).to_text());
  });
  // The rejection text reaches this sink as a JSON string, hence the outer quotes and the escaped
  // inner ones.
  rejected.reject("нет \"доступа\"");
  rejected.resolve_body(shell::ReplyBody(shell::JsonText{"1"}));
  EXPECT_EQ(got, std::vector<std::string>{"error \"нет \\\"доступа\\\"\""});

  // The literals are split before "b" because a hex escape takes every hex digit that follows, and
  // b is one. The lone byte FF comes out as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(shell::ReplyBody(json{{"k", std::string("a\xff" "b")}, {"n", 0.5}}).to_text(), "{\"k\":\"a\xef\xbf\xbd" "b\",\"n\":0.5}");
}

TEST(Dispatcher, CloseDuplicateInstanceAlwaysFailsWithItsText) {
  DispatchHarness h;
  for (int i = 0; i < 2; ++i) {
    auto a = h.call("close_duplicate_instance");
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error(), kDuplicateInstanceText);
    // The length is in UTF-8 bytes, not characters: a Cyrillic letter takes two and the dash and
    // the arrow take three each.
    EXPECT_EQ(a.error().size(), 134u);
  }
}

}  // namespace
}  // namespace mvx::app
