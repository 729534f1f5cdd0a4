// The timeline commands through the dispatcher without a homeserver (argument errors, the
// signed-out answers, search queries too short to send, translation against its stand-in) and
// the parts of the commands that work on answers alone: the history paging loop, the pinned
// list's shapes, thread rows, clearing candidates, previews and the mail-card marker.
#include <gtest/gtest.h>

#include "platform/settings/settings.h"
#include "support/dispatch_harness.h"
#include "timeline/event_content.h"
#include "timeline/history.h"
#include "timeline/pinned.h"
#include "timeline/redaction.h"
#include "timeline/threads.h"
#include "timeline/translation.h"
#include "timeline/translation_standin.h"
#include "timeline/url_preview.h"

namespace mvx::timeline {
namespace {

using nlohmann::ordered_json;

// Each command is called twice: without a room id the error must name `roomId`, and with one it
// must be the signed-out answer. The harness has no signed-in client, so a command that looked for
// its client first would give the signed-out text in the first call too and fail the `roomId`
// check.
TEST(TimelineCommands, ArgumentErrorsComeBeforeTheClient) {
  testutil::DispatchHarness h;
  for (const char* cmd : {"room_timeline", "room_thread_roots", "room_pinned", "clear_history"}) {
    auto a = h.call(cmd, ordered_json::object());
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_NE(a.error().find("roomId"), std::string::npos) << cmd << ": " << a.error();
    auto b = h.call(cmd, {{"roomId", "!r:hs"}});
    EXPECT_EQ(b.error(), "не залогинен") << cmd;
  }
  // A valid `roomId` and `eventIds` are passed, so the missing `pinned` flag is the one thing left
  // to complain about.
  EXPECT_NE(h.call("set_pinned", {{"roomId", "!r:hs"}, {"eventIds", {"$a"}}}).error().find("pinned"), std::string::npos);
  // The query is long enough to need the client, which shows that a negative limit is refused as a
  // bad argument before the signed-out answer can come.
  EXPECT_NE(h.call("search_messages", {{"query", "abc"}, {"limit", -1}}).error().find("limit"), std::string::npos);
  EXPECT_EQ(h.call("redact_event", {{"roomId", "!r:hs"}, {"eventId", "$e"}}).error(), "не залогинен");
  EXPECT_EQ(h.call("get_event_content_json", {{"roomId", "!r:hs"}, {"eventId", "$e"}}).error(), "не залогинен");
  EXPECT_EQ(h.call("url_preview", {{"url", "https://e.org"}}).error(), "не залогинен");
  EXPECT_EQ(h.call("thread_relations", {{"roomId", "!r:hs"}, {"eventId", "$e"}}).error(), "не залогинен");
}

// Length is judged after trimming and in characters, not bytes. The last query is one Cyrillic
// letter between an ideographic space and a no-break space: the letter takes two bytes in UTF-8,
// so a byte count, or a trim that knew ASCII blanks only, would take it for a long enough query.
TEST(TimelineCommands, SearchTooShortAnswersEmptyWithoutClient) {
  testutil::DispatchHarness h;
  for (const char* q : {"", "a", "  b  ", "\u3000я\u00a0"}) {
    auto a = h.call("search_messages", {{"query", q}});
    ASSERT_TRUE(a.ok) << q << ": " << a.error();
    EXPECT_EQ(a.value, ordered_json::array());
  }
  // Two characters is the shortest query that goes on to need the client, hence the signed-out
  // error instead of an empty list.
  EXPECT_EQ(h.call("search_messages", {{"query", "ab"}}).error(), "не залогинен");
}

class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_standin.url().empty());
    auto s = settings::defaults();
    s.translation_origin = m_standin.url();
    settings::set_current(s);
  }
  void TearDown() override { settings::set_current(settings::defaults()); }

  testutil::Answer translate(ordered_json args) { return m_h.call("translate_text", std::move(args)); }
  // A failed fetch gives a null value, whose size is 0, so the caller's size assertion stops the
  // test before anything is indexed.
  ordered_json requests() {
    auto r = http::Client().get_json(Context::background(), m_standin.url() + "/__test/requests");
    return r.ok() ? ordered_json(*r) : ordered_json();
  }
  // GoogleTest's fatal assertions need a function returning void. A failure here leaves only this
  // helper: the calling test is marked failed but runs on.
  void answer(ordered_json spec) {
    ASSERT_TRUE(http::Client().post_json(Context::background(), m_standin.url() + "/__test/answer", spec).ok());
  }

  testing::TranslationStandin m_standin;
  testutil::DispatchHarness m_h;
};

TEST_F(TranslationTest, SendsTrimmedTextAndTarget) {
  auto a = translate({{"text", "  hello\nworld \n"}, {"target", "  "}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, "[ru] hello\nworld");
  auto b = translate({{"text", "hi"}, {"target", " de "}});
  EXPECT_EQ(b.value, "[de] hi");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["body"], R"({"format":"text","q":"hello\nworld","source":"auto","target":"ru"})");
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
}

TEST_F(TranslationTest, FailureTexts) {
  EXPECT_EQ(translate({{"text", " \n\t "}, {"target", "ru"}}).error(), "пустой текст");
  EXPECT_EQ(requests().size(), 0u);  // nothing was sent
  // The body holds a usable translation on purpose: the status must win over it.
  answer({{"status", 503}, {"body", {{"translatedText", "ignored"}}}});
  EXPECT_EQ(translate({{"text", "x"}, {"target", "ru"}}).error(), "HTTP 503");
  // A translation of blanks only counts as empty, and so does a reply without the `translatedText`
  // key. The last case below sets the other bound: once there is something besides blanks, the
  // text is returned untrimmed.
  answer({{"body", {{"translatedText", "  \n"}}}});
  EXPECT_EQ(translate({{"text", "x"}, {"target", "ru"}}).error(), "пустой перевод");
  answer({{"body", {{"other", 1}}}});
  EXPECT_EQ(translate({{"text", "x"}, {"target", "ru"}}).error(), "пустой перевод");
  answer({{"raw", "<html>"}});
  EXPECT_TRUE(translate({{"text", "x"}, {"target", "ru"}}).error().starts_with("ответ: "));
  answer({{"body", {{"translatedText", "  spaced  "}}}});
  EXPECT_EQ(translate({{"text", "x"}, {"target", "ru"}}).value, "  spaced  ");
}

TEST(Translation, OnlyHttpsOrLoopbackOrigins) {
  EXPECT_TRUE(checked_translation_origin("https://tr.example.com").ok());
  EXPECT_EQ(*checked_translation_origin("https://tr.example.com/"), "https://tr.example.com");
  EXPECT_TRUE(checked_translation_origin("http://127.0.0.1:8080").ok());
  EXPECT_TRUE(checked_translation_origin("http://[::1]:9").ok());
  for (const char* bad : {"http://tr.example.com", "http://127.0.0.1.evil.com", "http://127.0.0.1@evil.com",
                          "https://user@tr.example.com", "ftp://x", "", "tr.example.com", "https://h/?x=1"})
    EXPECT_FALSE(checked_translation_origin(bad).ok()) << bad;
  // A refused origin gets no text: the error comes before any request.
  auto r = translate_text(Context::background(), "http://example.com", "secret text", "ru");
  EXPECT_EQ(r.error().message, "перевод: адрес сервиса не https");
}

// Every event gets the id `$x`, so the sizes checked by the paging tests count events as
// delivered, repeats included.
matrix::TimelineEvent timeline_event(std::string type) {
  return matrix::TimelineEvent{*matrix::Event::from_json({{"type", type}, {"event_id", "$x"}}), std::nullopt, std::nullopt};
}

// `end` is the token for the next older page; nullopt means there is nothing further back.
matrix::MessagesResult page(std::vector<std::string> types, std::optional<std::string> end) {
  matrix::MessagesResult r;
  for (auto& t : types) r.chunk.push_back(timeline_event(t));
  r.end = std::move(end);
  return r;
}

// Pages of two events and one event arrive, then the third request fails. The result is still a
// success with 2 + 1 = 3 events, and its `end` is `t3`, the token whose page failed, so a later
// call can pick up at that point without a gap.
TEST(HistoryPaging, FailedLaterPageKeepsFetchedPages) {
  int calls = 0;
  PageFetcher fetch = [&](const Context&, const std::optional<std::string>& from, int limit) -> Result<matrix::MessagesResult> {
    EXPECT_EQ(limit, 50);
    ++calls;
    if (calls == 1) {
      EXPECT_EQ(from, "u1");
      return page({"m.room.message", "m.room.member"}, "t2");
    }
    if (calls == 2) return page({"m.room.encrypted"}, "t3");
    return Error(ErrorKind::Http, "M_FORBIDDEN: nope (HTTP 403)");
  };
  auto got = fetch_history_pages(Context::background(), "u1", fetch);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->events.size(), 3u);
  EXPECT_EQ(got->end, "t3");
}

// With nothing fetched yet there is nothing to keep, so the error itself is returned. An ordinary
// failure keeps its message, while a timeout is replaced by the history command's own text.
TEST(HistoryPaging, FirstPageFailureOrTimeout) {
  PageFetcher fail = [](const Context&, const std::optional<std::string>&, int) -> Result<matrix::MessagesResult> {
    return Error(ErrorKind::Transport, "connection refused");
  };
  EXPECT_EQ(fetch_history_pages(Context::background(), std::nullopt, fail).error().message, "connection refused");
  PageFetcher slow = [](const Context&, const std::optional<std::string>&, int) -> Result<matrix::MessagesResult> {
    return Error(ErrorKind::Timeout, "timeout: request");
  };
  EXPECT_EQ(fetch_history_pages(Context::background(), std::nullopt, slow).error().message, kHistoryTimeout);
}

// Three ways for the loop to end. Member events don't count as messages, so a room that keeps
// offering another page is cut off after 12 requests. A page of 25 messages is enough by itself,
// so one request is made. A page without an `end` token finishes the loop however few messages it
// brought.
TEST(HistoryPaging, StopsAtEnoughMessagesAtTheStartAndAfterTwelvePages) {
  int calls = 0;
  PageFetcher state_only = [&](const Context&, const std::optional<std::string>&, int) -> Result<matrix::MessagesResult> {
    ++calls;
    return page({"m.room.member"}, "more");
  };
  auto got = fetch_history_pages(Context::background(), std::nullopt, state_only);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(calls, 12);
  calls = 0;
  PageFetcher many = [&](const Context&, const std::optional<std::string>&, int) -> Result<matrix::MessagesResult> {
    ++calls;
    return page(std::vector<std::string>(25, "m.room.message"), "more");
  };
  EXPECT_TRUE(fetch_history_pages(Context::background(), std::nullopt, many).ok());
  EXPECT_EQ(calls, 1);
  PageFetcher start = [&](const Context&, const std::optional<std::string>&, int) -> Result<matrix::MessagesResult> {
    return page({"m.room.message"}, std::nullopt);
  };
  auto at_start = fetch_history_pages(Context::background(), std::nullopt, start);
  EXPECT_EQ(at_start->end, std::nullopt);
}

// The argument is the event's content, not the event. A missing `pinned` key is a valid empty
// list, but a wrong shape gives nullopt, which keeps "nothing pinned" apart from "cannot be read".
// One entry that is not a string voids the whole list.
TEST(Pinned, ContentShapes) {
  using J = matrix::Json;
  EXPECT_EQ(parse_pinned(J{{"pinned", {"$a", "$b"}}}), (std::vector<std::string>{"$a", "$b"}));
  EXPECT_EQ(parse_pinned(J::object()), std::vector<std::string>{});
  EXPECT_EQ(parse_pinned(J{{"pinned", "$a"}}), std::nullopt);
  EXPECT_EQ(parse_pinned(J{{"pinned", {"$a", 1}}}), std::nullopt);
  EXPECT_EQ(parse_pinned(J{{"content", {{"pinned", J::array()}}}}), std::nullopt);
  // Without its own check a whole event would pass as content that lacks the key, and so read as
  // an empty list.
  EXPECT_EQ(parse_pinned(J{{"type", "m.room.pinned_events"}, {"content", J::object()}}), std::nullopt);
  EXPECT_EQ(parse_pinned(J::array()), std::nullopt);
}

// Asking for a room's lock adds an entry, and an entry nobody holds may be dropped. After 71
// different rooms at most 66 entries may remain, so a sweep must have run. The held entry has to
// survive it: a second lock object for the same room would let two pin changes run side by side.
TEST(Pinned, LockTableDropsUnusedEntries) {
  auto held = pinned_write_lock("!held:hs");
  for (int i = 0; i < 70; ++i) (void)pinned_write_lock("!r" + std::to_string(i) + ":hs");
  auto again = pinned_write_lock("!held:hs");
  EXPECT_EQ(held, again);
  EXPECT_LE(pinned_write_lock_count(), 66u);
}

TEST(Threads, RowMapping) {
  // Completes an event with the fields the row needs; an id already given is kept.
  auto ev = [](OJson e) {
    e["event_id"] = e.value("event_id", "$e");
    e["sender"] = "@a:hs";
    e["origin_server_ts"] = 5;
    return e;
  };
  auto thread = OJson{{"rel_type", "m.thread"}, {"event_id", "$root"}};
  auto r1 = thread_relation_row(ev({{"type", "m.room.message"}, {"content", {{"msgtype", "m.image"}, {"body", "p"}, {"m.relates_to", thread}}}}), "@a:hs");
  ASSERT_TRUE(r1);
  // With no explicit reply, `inReplyTo` falls back to the thread root. `mine` is true because the
  // sender equals the own id passed in. Comparing the dumped text fixes the key order too.
  EXPECT_EQ(to_json(*r1).dump(),
            R"({"eventId":"$e","sender":"@a:hs","senderName":"","body":"📷 p","ts":5,"mine":true,"inReplyTo":"$root","threadRoot":"$root"})");
  auto with_reply = thread;
  with_reply["m.in_reply_to"] = {{"event_id", "$q"}};
  // An explicit `m.in_reply_to` wins over the thread root.
  EXPECT_EQ(thread_relation_row(ev({{"type", "m.room.message"}, {"content", {{"body", "x"}, {"m.relates_to", with_reply}}}}), "")->in_reply_to, "$q");
  EXPECT_EQ(thread_relation_row(ev({{"type", "m.sticker"}, {"content", {{"body", "s"}, {"m.relates_to", thread}}}}), "")->body, kThreadStickerBody);
  auto utd = thread_relation_row(ev({{"type", "m.room.encrypted"}, {"content", {{"m.relates_to", thread}}}}), "");
  EXPECT_EQ(utd->body, kThreadEncryptedBody);
  EXPECT_EQ(utd->thread_root, "$root");
  // The edit also carries a reply relation, which alone would look like a row; the `m.replace`
  // type must rule it out first.
  EXPECT_FALSE(thread_relation_row(ev({{"type", "m.room.message"},
                                        {"content", {{"body", "e"}, {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$x"}, {"m.in_reply_to", {{"event_id", "$q"}}}}}}}}), ""));
  EXPECT_FALSE(thread_relation_row(ev({{"type", "m.room.message"}, {"content", {{"body", "no relation"}}}}), ""));
  EXPECT_FALSE(thread_relation_row(ev({{"type", "m.reaction"}, {"content", {{"m.relates_to", thread}}}}), ""));
}

// Only the user's own messages, stickers and encrypted events qualify, and an event that is
// already redacted does not. An encrypted reaction is recognised by its relation, which stays
// readable outside the ciphertext.
TEST(ClearHistory, Candidates) {
  auto e = [](matrix::Json j) { return *matrix::Event::from_json(std::move(j)); };
  const std::string me = "@me:hs";
  EXPECT_TRUE(is_clear_candidate(e({{"type", "m.room.message"}, {"sender", me}, {"event_id", "$1"}}), me));
  EXPECT_TRUE(is_clear_candidate(e({{"type", "m.sticker"}, {"sender", me}, {"event_id", "$1"}}), me));
  EXPECT_TRUE(is_clear_candidate(e({{"type", "m.room.encrypted"}, {"sender", me}, {"event_id", "$1"}, {"content", {{"ciphertext", "x"}}}}), me));
  EXPECT_FALSE(is_clear_candidate(e({{"type", "m.room.encrypted"}, {"sender", me}, {"event_id", "$1"},
                                     {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$t"}}}}}}), me));
  EXPECT_FALSE(is_clear_candidate(e({{"type", "m.reaction"}, {"sender", me}, {"event_id", "$1"}}), me));
  EXPECT_FALSE(is_clear_candidate(e({{"type", "m.room.message"}, {"sender", "@b:hs"}, {"event_id", "$1"}}), me));
  EXPECT_FALSE(is_clear_candidate(e({{"type", "m.room.message"}, {"sender", me}, {"event_id", "$1"},
                                     {"unsigned", {{"redacted_because", matrix::Json::object()}}}}), me));
  EXPECT_FALSE(is_clear_candidate(e({{"type", "m.room.member"}, {"sender", me}, {"event_id", "$1"}, {"state_key", me}}), me));
}

// The third argument is the picture's outcome: nullopt when there is none, otherwise the bytes or
// an error. A site name or a blank title is not enough for a card and gives null, yet a failed
// picture alone still gives one, with `imageFailed` set.
TEST(UrlPreview, FieldsAndPicture) {
  using J = matrix::Json;
  EXPECT_TRUE(link_preview_json("u", J{{"og:site_name", "S"}}, std::nullopt).is_null());
  EXPECT_TRUE(link_preview_json("u", J{{"og:title", "   "}}, std::nullopt).is_null());
  OJson failed = link_preview_json("u", J::object(), Result<std::string>(make_error("404")));
  EXPECT_EQ(failed.dump(), R"({"url":"u","title":null,"description":null,"siteName":null,"image":null,"imageFailed":true})");
  // The title is trimmed, and a description that is not a string becomes null without spoiling the
  // rest.
  OJson ok = link_preview_json("u", J{{"og:title", " T "}, {"og:description", 5}}, Result<std::string>(std::string("GIF89a")));
  EXPECT_EQ(ok["title"], "T");
  EXPECT_TRUE(ok["description"].is_null());
  EXPECT_EQ(ok["image"], "data:image/gif;base64,R0lGODlh");
  // The size limit is inclusive: exactly `kPreviewImageMaxBytes` passes, one byte more is reported
  // as a failed picture.
  EXPECT_EQ(link_preview_json("u", J::object(), Result<std::string>(std::string(kPreviewImageMaxBytes, 'a')))["imageFailed"], false);
  EXPECT_EQ(link_preview_json("u", J::object(), Result<std::string>(std::string(kPreviewImageMaxBytes + 1, 'a')))["imageFailed"], true);
  EXPECT_EQ(sniff_image_type("abc"), "image/jpeg");
  EXPECT_EQ(sniff_image_type("\x89PNG...."), "image/png");
  // `RIFF` alone does not make a WebP; the tag at bytes 8 to 11 has to match as well. Unrecognised
  // bytes fall back to JPEG.
  EXPECT_EQ(sniff_image_type("RIFF1234WEBX"), "image/jpeg");
  EXPECT_EQ(sniff_image_type("RIFF1234WEBP"), "image/webp");
}

TEST(EventContent, MarkerAndHtml) {
  const std::string card = "<!--morvex_mail_card:{\"id\":1}-->";
  EXPECT_EQ(mail_card_marker("<p>x</p>" + card + "<p>y</p>"), card);
  // The marker may start at offset 1200 at the latest, counted in UTF-16 units as JavaScript does.
  // In the emoji case below, 600 + 2 + 599 = 1201 is one too far, though a count of code points
  // would give 1200 and accept it.
  EXPECT_EQ(mail_card_marker(std::string(1200, 'a') + card), card);
  EXPECT_EQ(mail_card_marker(std::string(1201, 'a') + card), "");
  EXPECT_EQ(mail_card_marker(std::string(600, 'a') + "😀" + std::string(599, 'a') + card), "");  // two UTF-16 units
  EXPECT_EQ(mail_card_marker("<!--morvex_mail_card:open"), "");
  // The comment ends at "--!>" in a browser: the link after it would be markup of the page.
  const std::string smuggled = "<!--morvex_mail_card:x--!><a href=\"javascript:x()\">y</a>-->";
  EXPECT_EQ(mail_card_marker(smuggled), "");
  EXPECT_EQ(event_content_answer(smuggled, true), R"({"html":"","marker":""})");
  EXPECT_EQ(mail_card_marker(card + "--!>"), card) << "only the comment itself is judged";
  // Cleaning the HTML removes the `onclick` attribute but must keep the marker comment. The HTML
  // is filled only when the flag is true and a marker exists; the last two cases each drop one of
  // these conditions and get an empty `html`.
  EXPECT_EQ(event_content_answer("<b onclick=\"x()\">m</b>" + card, true),
            R"({"html":"<b>m</b><!--morvex_mail_card:{\"id\":1}-->","marker":"<!--morvex_mail_card:{\"id\":1}-->"})");
  EXPECT_EQ(event_content_answer("<b>m</b>" + card, false), R"({"html":"","marker":"<!--morvex_mail_card:{\"id\":1}-->"})");
  EXPECT_EQ(event_content_answer("<b>m</b>", true), R"({"html":"","marker":""})");
}

}  // namespace
}  // namespace mvx::timeline
