// The send and media commands through the dispatcher, where no homeserver is needed.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "send/files.h"
#include "session/base64.h"
#include "session/neighbours.h"
#include "support/dispatch_harness.h"
#include "support/temp_dir.h"

namespace mvx::send {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Adds each comparison as 0 or 1 over the events the harness has recorded since it was built, so a
// count of zero at the end of a test covers its earlier calls too.
size_t count_events(const testutil::DispatchHarness& h, std::string_view name) {
  size_t n = 0;
  for (const auto& e : h.shell.events()) n += e.event == name;
  return n;
}

// One harness serves the whole table, so each call is judged by how far the event list grew rather
// than by its total length.
TEST(SendCommands, WithoutAClientEverySendEndsInOneRejectedVerdictAndNoNote) {
  testutil::DispatchHarness h;
  struct Case {
    const char* cmd;
    ordered_json args;
    const char* kind;
  };
  // The arguments are well formed, because a refused argument would end the call before a verdict.
  // The first txn holds characters with a special meaning in URLs and must come back unchanged;
  // the survey card's key has to satisfy that command's own key rule.
  const Case cases[] = {
      {"send_message", {{"roomId", "!r:hs"}, {"body", "hi"}, {"txn", "t/1?#%"}}, "text"},
      {"send_reply", {{"roomId", "!r:hs"}, {"body", "hi"}, {"inReplyTo", "$e"}, {"sender", "@a:hs"}, {"txn", "t2"}},
       "reply"},
      {"edit_message", {{"roomId", "!r:hs"}, {"body", "hi"}, {"eventId", "$e"}, {"txn", "t3"}}, "edit"},
      {"send_media",
       {{"roomId", "!r:hs"}, {"filename", "a.bin"}, {"mimeType", "x/y"}, {"data", {1, 2, 3}}, {"txn", "t4"}},
       "media"},
      {"send_file_path", {{"roomId", "!r:hs"}, {"path", "/etc/passwd"}, {"txn", "t5"}}, "file"},
      {"send_survey_card", {{"roomId", "!r:hs"}, {"body", "b"}, {"surveyId", 0}, {"txn", "t6"}}, "survey-card"},
  };
  for (const auto& c : cases) {
    const size_t before = h.shell.events().size();
    auto a = h.call(c.cmd, c.args);
    ASSERT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.error(), "не залогинен") << c.cmd;
    auto events = h.shell.events();
    // This has to be an ASSERT: back() on an empty vector is undefined, and the rest of the loop
    // body reads that last event.
    ASSERT_EQ(events.size(), before + 1) << c.cmd;  // the verdict, and no "dlp-egress"
    const auto& v = events.back();
    EXPECT_EQ(v.event, "send-verdict");
    EXPECT_EQ(v.payload["txn"], c.args["txn"]);
    EXPECT_EQ(v.payload["roomId"], "!r:hs");
    EXPECT_EQ(v.payload["kind"], c.kind);
    EXPECT_EQ(v.payload["outcome"], "rejected");
    EXPECT_EQ(v.payload["error"], "не залогинен");
    // The elapsed time differs from run to run, so only its JSON type is fixed.
    EXPECT_TRUE(v.payload["elapsedMs"].is_number_unsigned());
    // Comparing the vectors pins the order of the keys and rules out extra ones, which the lookups
    // above would not notice.
    const std::vector<std::string> keys = {"txn", "roomId", "kind", "outcome", "error", "elapsedMs"};
    std::vector<std::string> got;
    for (auto& [k, _] : v.payload.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
  }
  EXPECT_EQ(count_events(h, "dlp-egress"), 0u);
}

// These calls fail while their arguments are read or checked, so the caller learns of it from the
// answer alone and no send-verdict event follows.
TEST(SendCommands, RefusalsBeforeTheSequenceGiveNoVerdict) {
  testutil::DispatchHarness h;
  auto card = h.call("send_event_card", {{"roomId", "!r:hs"}, {"body", "b"}, {"eventId", 0}});
  EXPECT_EQ(card.error(), "send_event_card: негодный id мероприятия");
  // The space makes the key invalid, and the message gives its length in bytes: "a b" is 3.
  auto txn = h.call("send_survey_card", {{"roomId", "!r:hs"}, {"body", "b"}, {"surveyId", 1}, {"txn", "a b"}});
  EXPECT_EQ(txn.error(), "send_survey_card: негодный ключ транзакции (3 байт)");
  auto typing = h.call("send_typing", {{"roomId", "!r:hs"}});
  ASSERT_FALSE(typing.ok);
  // The error has to name the missing field; the rest of its wording is left open.
  EXPECT_NE(typing.error().find("typing"), std::string::npos) << typing.error();
  auto days = h.call("set_media_retention_days", {{"days", 1.5}});
  EXPECT_FALSE(days.ok);
  auto neg = h.call("set_media_retention_days", {{"days", -1}});
  EXPECT_FALSE(neg.ok);
  // 300 does not fit in a byte, whose largest value is 255, so the array is refused while the
  // arguments are read. The same command with bytes 1, 2, 3 gets as far as a verdict in the test
  // above.
  auto bad_bytes = h.call("send_media", {{"roomId", "!r:hs"}, {"filename", "a"}, {"mimeType", "x/y"}, {"data", {300}}});
  EXPECT_FALSE(bad_bytes.ok);
  EXPECT_EQ(count_events(h, "send-verdict"), 0u);
}

// The arguments are complete, so the missing client is what gets reported. Unlike the send
// commands in the first test, these emit no verdict even when they fail for that reason.
TEST(SendCommands, LightCommandsWithoutAClient) {
  testutil::DispatchHarness h;
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, ordered_json>>{
           {"send_reaction", {{"roomId", "!r:hs"}, {"eventId", "$e"}, {"key", "👍"}}},
           {"send_typing", {{"roomId", "!r:hs"}, {"typing", true}}},
           {"send_button_callback", {{"roomId", "!r:hs"}, {"eventId", "$e"}, {"data", "d"}}},
           {"edit_media_caption", {{"roomId", "!r:hs"}, {"eventId", "$e"}, {"caption", "c"}}},
           {"get_media", {{"roomId", "!r:hs"}, {"eventId", "$e"}}},
           {"clear_media_cache", ordered_json::object()},
           {"media_retention_days", ordered_json::object()},
       }) {
    auto a = h.call(cmd, args);
    EXPECT_EQ(a.error(), "не залогинен") << cmd;
  }
  EXPECT_EQ(count_events(h, "dlp-egress"), 0u);
  EXPECT_EQ(count_events(h, "send-verdict"), 0u);
}

TEST(MediaUpload, ChecksComeBeforeTheClient) {
  testutil::DispatchHarness h;
  // These four bytes begin a JPEG file, enough for the signature check without a real picture.
  const std::string jpeg = session::base64_encode("\xFF\xD8\xFF\xE0");
  struct Case {
    std::string mime, data, error;
  };
  // The limit is 10,485,760 bytes, which encode to 13,981,016 base64 characters. A text of
  // 13,981,029 is longer and, not being a multiple of four, could not be decoded either, so its
  // size error shows that length is judged first. One byte over the limit still encodes to
  // 13,981,016 characters, so only a second check on the decoded size can catch it.
  const Case cases[] = {
      {"text/plain", jpeg, "допустимы только изображения"},
      {"image", jpeg, "допустимы только изображения"},
      {"image/png", std::string(13'981'029, 'A'), "файл больше 10 МБ"},
      {"image/png", "not base64!", "битые данные файла"},
      {"image/png", "", "пустой файл"},
      {"image/png", session::base64_encode(std::string(10'485'761, 'x')), "файл больше 10 МБ"},
      {"image/png", session::base64_encode("%PDF-1.7"), "подойдёт PNG, JPEG, GIF или WebP"},
      {"image/png", jpeg, "не залогинен"},  // a JPEG under another declared type passes the checks
      {"image/gif", session::base64_encode("GIF87a"), "не залогинен"},
  };
  for (const auto& c : cases) {
    auto a = h.call("media_upload", {{"mimeType", c.mime}, {"dataB64", c.data}});
    // Prints the length of the data instead of the data, which can run to almost 14 million
    // characters.
    EXPECT_EQ(a.error(), c.error) << c.mime << " " << c.data.size();
  }
}

TEST(Thumbnails, OnlyMxcUrisAreFetched) {
  testutil::DispatchHarness h;
  EXPECT_EQ(h.call("mxc_thumbnail", {{"uri", "https://example.org/a.png"}}).error(), "не mxc");
  EXPECT_EQ(h.call("mxc_thumbnail", {{"uri", "mxc:/"}}).error(), "не mxc");
  // A size of 8 is below the smallest side but is no error: the call gets past its arguments and
  // stops at the missing client.
  EXPECT_EQ(h.call("mxc_thumbnail", {{"uri", "mxc://hs/abc"}, {"size", 8}}).error(), "не залогинен");
}

TEST(CacheSize, CountsTheMediaStoreFilesOnly) {
  testutil::DispatchHarness h;
  // A missing directory counts as an empty cache and gives 0, not an error.
  EXPECT_EQ(h.call("storage_cache_size").value, 0);  // no store directory at all
  const fs::path store = h.data_dir() / "matrix-store";
  fs::create_directories(store);
  testutil::write_file(store / "matrix-sdk-media.sqlite3", std::string(1000, 'x'));
  testutil::write_file(store / "matrix-sdk-state.sqlite3", std::string(5000, 'x'));
  // The 5000 bytes of the state database are left out, so the answer is the 1000 of the media
  // database.
  EXPECT_EQ(h.call("storage_cache_size").value, 1000);
  // SQLite keeps these two files beside a database in WAL mode, and they belong to its size: 1000
  // + 200 + 30 = 1230.
  testutil::write_file(store / "matrix-sdk-media.sqlite3-wal", std::string(200, 'x'));
  testutil::write_file(store / "matrix-sdk-media.sqlite3-shm", std::string(30, 'x'));
  EXPECT_EQ(h.call("storage_cache_size").value, 1230);
}

TEST(OpenBytes, WritesPrivatelyAndOpensOrReveals) {
  testutil::TempDir run;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copies the value, because the pointer from getenv may stop being valid once setenv changes the
  // variable.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  {
    testutil::DispatchHarness h;
    std::string b64 = session::base64_encode("%PDF-1.7 hello");
    // Puts a line break and a blank inside the base64 text; decoding has to skip them, and the
    // file read back below must hold the whole content.
    b64.insert(4, "\n ");
    auto pdf = h.call("open_bytes_in_system", {{"name", "../отчёт.pdf"}, {"b64", b64}});
    ASSERT_TRUE(pdf.ok) << pdf.error();
    EXPECT_EQ(pdf.value, true);
    // A value of false means the file was written but only revealed in its folder, since .sh is
    // not an extension that opens.
    auto sh = h.call("open_bytes_in_system", {{"name", "run.sh"}, {"b64", session::base64_encode("echo")}});
    EXPECT_EQ(sh.value, false);
    auto bad = h.call("open_bytes_in_system", {{"name", "x.pdf"}, {"b64", "@@@"}});
    EXPECT_FALSE(bad.ok);

    auto files = h.shell.opened_files();
    // Two entries for three calls: the text that could not be decoded never reached the shell. The
    // ASSERT also guards the indexing below.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, run.path() / "morvex-open" / "отчёт.pdf");
    EXPECT_EQ(testutil::read_file(files[0].path), "%PDF-1.7 hello");
    struct stat st {};
    ASSERT_EQ(::stat(files[0].path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner and nothing for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(files[1].how, shell::OpenedFile::How::Reveal);

    // Start and logout remove the folder through the hook sending installs.
    session::neighbours::remove_opened_files();
    EXPECT_FALSE(fs::exists(run.path() / "morvex-open"));
  }
  // A variable that was not set before is removed again, because an empty value is not the same as
  // none.
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace mvx::send
