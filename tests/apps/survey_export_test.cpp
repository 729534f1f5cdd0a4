// Survey export: the query and file-name rules (tables), then fetch, save and drop through the
// dispatcher against the portal stand-in, with the saved workbook opened by a spreadsheet
// library to show it is one.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "apps/portal_fixture.h"
#include "apps/survey_export.h"
#include "support/wait_until.h"

namespace mvx::apps::surveyexport {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

TEST(SurveyExportRules, QueriesThatMayBeAppended) {
  // The longest accepted query is 201 bytes, the question mark included; one more letter is
  // refused.
  const std::string longest = "?" + std::string(200, 'a');
  // An empty query is fine, but a lone question mark is not. Capitals, percent escapes, dots, plus
  // signs, spaces and a second question mark are refused. The last row uses only characters
  // accepted in other rows, so its refusal does not come from the character set.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"?period=q1&format=full", true},
      {"?a-b_c=1", true},
      {longest, true},
      {longest + "a", false},
      {"?", false},
      {"period=q1", false},
      {"?Period=1", false},
      {"?a=1%202", false},
      {"?a=1?b", false},
      {"?a=1.2", false},
      {"?a=1+2", false},
      {"?a= 1", false},
      {"?a=ё", false},
      {"?mode=confirm_close", false},
  };
  for (const auto& [q, ok] : cases) EXPECT_EQ(export_query_ok(q), ok) << q;
}

TEST(SurveyExportRules, SafeWorkbookNames) {
  // Each letter takes two bytes in UTF-8, so the 600-byte name is cut to 174 bytes, which is 87
  // whole letters, and the extension brings it to 179.
  std::string cyrillic;
  for (int i = 0; i < 300; ++i) cyrillic += "ж";
  // One trailing extension is removed in any letter case and a lower-case one added, so a doubled
  // extension stays doubled. Forbidden characters, control characters and runs of blanks become
  // one space, and dots and blanks at the edges go; if nothing is left, the name is "survey". A
  // Windows device name gets an underscore, judged by the part before the first dot, so
  // "lpt1.data" is caught while "COM0" passes.
  const std::pair<std::string, std::string> cases[] = {
      {"Итоги: опрос 2024/Q1", "Итоги опрос 2024 Q1.xlsx"},
      {"report.XLSX", "report.xlsx"},
      {"  . .  . ", "survey.xlsx"},
      {"", "survey.xlsx"},
      {"con", "_con.xlsx"},
      {"lpt1.data", "_lpt1.data.xlsx"},
      {"COM0", "COM0.xlsx"},
      {"Nul.xlsx", "_Nul.xlsx"},
      {"a.xlsx.xlsx", "a.xlsx.xlsx"},
      {"a\tb\n\u00a0c\u3000d", "a b c d.xlsx"},
      {"x\x01y\u0085z", "x y z.xlsx"},
      {"..\\..\\etc|passwd*", "etc passwd.xlsx"},
      {cyrillic, cyrillic.substr(0, 174) + ".xlsx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_xlsx_name(in), want) << in;
}

TEST(SurveyExportRules, HeaderTextIsTheFirstPrintableValue) {
  // Names match in any letter case and the first match wins, so 120 is returned and not 7. A
  // control byte voids the whole value, except that a tab is allowed. An empty value is returned
  // as empty text, distinct from a missing header.
  const http::Headers hs = {{"retry-after", "120"}, {"Retry-After", "7"}, {"content-disposition", "a\x01"},
                            {"x-tab", "a\tb"}, {"x-empty", ""}};
  EXPECT_EQ(header_text(hs, "Retry-After"), "120");
  EXPECT_EQ(header_text(hs, "content-disposition"), std::nullopt);
  EXPECT_EQ(header_text(hs, "x-tab"), "a\tb");
  EXPECT_EQ(header_text(hs, "x-empty"), "");
  EXPECT_EQ(header_text(hs, "absent"), std::nullopt);
}

class SurveyExport : public testing::PortalFixture {
 protected:
  // The held export sits in one slot shared by the process, so it is forgotten here before the
  // base fixture shuts down; otherwise the next test could start with it.
  void TearDown() override {
    forget(held_id());
    PortalFixture::TearDown();
  }
  // Goes through the dispatcher, so argument parsing is tested too. Tests that need their own size
  // cap or hold time call fetch directly, because the command has no such options.
  testutil::Answer fetch_cmd(int64_t survey, const std::string& query = "") {
    return h.call("survey_export_fetch", {{"surveyId", survey}, {"query", query}});
  }
};

// Opens the file with openpyxl (Debian's python3-openpyxl) and prints the first sheet's rows.
std::string read_workbook(const fs::path& file) {
  // The path is in single quotes because saved names contain spaces. Python's error output is
  // merged into the text, so a missing library shows up in the failed comparison.
  const std::string cmd = "/usr/bin/python3 -c \"import sys, openpyxl; wb = openpyxl.load_workbook(sys.argv[1]); "
                          "print(wb.sheetnames[0]); [print(','.join(str(c.value) for c in r)) for r in wb.active.iter_rows()]\" '" +
                          file.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(SurveyExport, FetchedSavedToDownloadsAsAWorkbookAndGone) {
  sign_in("@admin:hs");
  auto f = fetch_cmd(42, "?period=q1&format=full");
  ASSERT_TRUE(f.ok) << f.error();
  // The counter runs on across tests in the same process, so later checks are relative to this id
  // and not to a fixed number.
  const uint64_t id = f.value["id"].get<uint64_t>();
  EXPECT_GE(id, 1u);
  // On success the body is null: the workbook stays in the held slot, and the caller gets only an
  // id to save or drop it by.
  EXPECT_EQ(f.value, (ordered_json{{"status", 200}, {"id", id},
                                   {"contentDisposition", "attachment; filename=\"survey-42.xlsx\""},
                                   {"retryAfter", nullptr}, {"body", nullptr}}));
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["path"], "/learning/api/admin/surveys/42/export.xlsx?period=q1&format=full");
  EXPECT_EQ(s[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_FALSE(fs::exists(h.dir.path() / "Downloads")) << "nothing is written before the save";

  auto saved = h.call("survey_export_save", {{"id", id}, {"name", "Итоги: опрос 2024/Q1"}});
  ASSERT_TRUE(saved.ok) << saved.error();
  const fs::path path = saved.value.get<std::string>();
  EXPECT_EQ(path, h.dir.path() / "Downloads" / "Итоги опрос 2024 Q1.xlsx");
  EXPECT_EQ(read_workbook(path), "Опрос 42\nsurvey,42\nquery,period=q1&format=full\n")
      << "(the test needs Debian's python3-openpyxl)";
  EXPECT_EQ(held_id(), 0u);
  // The export is gone after its save; a second fetch and save never overwrite the first file.
  EXPECT_EQ(h.call("survey_export_save", {{"id", id}, {"name", "x"}}).error(), kNoExport);
  auto again = fetch_cmd(42);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["id"], id + 1) << "each held export takes the next id";
  // This name is already clean, so it equals the name the first save produced; the clash is
  // settled by a number placed before the extension.
  auto second = h.call("survey_export_save", {{"id", id + 1}, {"name", "Итоги опрос 2024 Q1.xlsx"}});
  EXPECT_EQ(second.value, (h.dir.path() / "Downloads" / "Итоги опрос 2024 Q1 (1).xlsx").string());

  // A drop of another id leaves the held export alone; its own id forgets it.
  auto third = fetch_cmd(7);
  const uint64_t tid = third.value["id"].get<uint64_t>();
  // A drop answers null whether or not the id matched, so only held_id shows what it did.
  EXPECT_TRUE(h.call("survey_export_drop", {{"id", tid + 100}}).value.is_null());
  EXPECT_EQ(held_id(), tid);
  EXPECT_TRUE(h.call("survey_export_drop", {{"id", tid}}).value.is_null());
  EXPECT_EQ(held_id(), 0u);
  EXPECT_EQ(h.call("survey_export_save", {{"id", tid}, {"name", "x"}}).error(), kNoExport);
}

TEST_F(SurveyExport, OtherStatusesAreAnswersAndHoldNothing) {
  sign_in("@admin:hs");
  control("survey", {{"survey", 3}, {"status", 403}, {"kind", "text"}, {"body", R"({"error":"нет прав"})"},
                     {"headers", {{"Retry-After", "30"}}}});
  // Nothing is expected to answer at the redirect's target, so following it could not yield the
  // 302 checked below.
  control("survey", {{"survey", 4}, {"status", 302}, {"kind", "text"}, {"body", ""},
                     {"headers", {{"Location", "http://127.0.0.1:1/elsewhere"}}}});
  // 70000 bytes is past the 65536 that an error body may have.
  control("survey", {{"survey", 5}, {"status", 503}, {"kind", "text"}, {"body", std::string(70000, 'x')}});
  control("survey", {{"survey", 6}, {"kind", "html"}});
  // Read before the four fetches, so the last check can show that none of them used up an id.
  const uint64_t next = NEXT_ID.load();

  auto denied = fetch_cmd(3);
  ASSERT_TRUE(denied.ok) << denied.error();
  // Id 0 means nothing is held. The error body is passed on as raw text, not parsed, although it
  // is JSON.
  EXPECT_EQ(denied.value, (ordered_json{{"status", 403}, {"id", 0}, {"contentDisposition", nullptr},
                                        {"retryAfter", "30"}, {"body", R"({"error":"нет прав"})"}}));
  auto moved = fetch_cmd(4);
  EXPECT_EQ(moved.value["status"], 302) << "a redirect is not followed";
  // An empty body comes back as empty text; null is kept for a body that was left out.
  EXPECT_EQ(moved.value["body"], "");
  auto big = fetch_cmd(5);
  EXPECT_EQ(big.value["status"], 503);
  EXPECT_TRUE(big.value["body"].is_null()) << "an error body past 64 KiB is left out";
  auto html = fetch_cmd(6);
  // A web page in place of a workbook makes the command fail, unlike the error statuses above,
  // which are successful calls carrying a status.
  EXPECT_FALSE(html.ok);
  EXPECT_EQ(html.error(), kNotExcel);
  EXPECT_EQ(held_id(), 0u);
  EXPECT_EQ(NEXT_ID.load(), next) << "only a held export takes an id";
}

TEST_F(SurveyExport, EveryFetchEmptiesTheSlotFirstAndArgumentsAreChecked) {
  sign_in("@admin:hs");
  auto f = fetch_cmd(1);
  ASSERT_TRUE(f.ok);
  ASSERT_NE(held_id(), 0u);
  // The first pass is the telling one: the slot is full when survey 0 is refused and empty
  // afterwards.
  for (int64_t bad : {0, -5}) {
    EXPECT_EQ(fetch_cmd(bad).error(), kBadParams) << bad;
    EXPECT_EQ(held_id(), 0u) << "the slot is emptied before the arguments are judged";
  }
  for (const char* q : {"?", "?Period=1", "?a=1%202", "?a=1?b", "?mode=confirm_close"})
    EXPECT_EQ(fetch_cmd(1, q).error(), kBadParams) << q;
  // The one request is the first fetch; the two bad survey numbers and five bad queries were
  // refused before anything was sent.
  EXPECT_EQ(seen().size(), 1u) << "refused queries send nothing";
  // Leaving out the query, or giving a negative id, fails while the arguments are parsed, so the
  // error is the dispatcher's "invalid args" and not kBadParams.
  auto missing = h.call("survey_export_fetch", {{"surveyId", 1}});
  EXPECT_NE(missing.error().find("invalid args"), std::string::npos) << missing.error();
  EXPECT_NE(h.call("survey_export_save", {{"id", -1}, {"name", "x"}}).error().find("invalid args"), std::string::npos);
  session::set_client(h.state, nullptr);
  // The arguments are valid here, so the missing client is what refuses the call.
  EXPECT_EQ(fetch_cmd(1).error(), session::kNotSignedIn);
}

TEST_F(SurveyExport, OnlyTheAccountThatFetchedMaySave) {
  sign_in("@admin:hs");
  auto f = fetch_cmd(9);
  const uint64_t id = f.value["id"].get<uint64_t>();
  sign_in("@other:hs");
  EXPECT_EQ(h.call("survey_export_save", {{"id", id}, {"name", "x"}}).error(), kAccountChanged);
  // The refused save also emptied the slot, so the same call now finds no export, and returning to
  // the first account would not bring it back.
  EXPECT_EQ(h.call("survey_export_save", {{"id", id}, {"name", "x"}}).error(), kNoExport);
  EXPECT_FALSE(fs::exists(h.dir.path() / "Downloads" / "x.xlsx"));
  // Signed out between fetch and save: the same refusal.
  sign_in("@admin:hs");
  const uint64_t id2 = fetch_cmd(9).value["id"].get<uint64_t>();
  session::set_client(h.state, nullptr);
  EXPECT_EQ(h.call("survey_export_save", {{"id", id2}, {"name", "x"}}).error(), kAccountChanged);
}

TEST_F(SurveyExport, AWorkbookPastTheCapIsRefusedAndOneOfExactlyTheCapHeld) {
  sign_in("@admin:hs");
  // A cap of 1 MiB, passed as an option, lets the test reach the limit with small bodies: 1048576
  // bytes is held and 1048577 is refused.
  constexpr uint64_t kCap = 1 << 20;
  control("survey", {{"survey", 11}, {"kind", "zeros"}, {"size", kCap}});
  control("survey", {{"survey", 12}, {"kind", "zeros"}, {"size", kCap + 1}});
  const FetchOptions small{.max_workbook_bytes = kCap};
  auto exact = fetch(Context::background(), h.state, 11, "", small);
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  EXPECT_EQ(exact->status, 200);
  EXPECT_NE(exact->id, 0u);
  auto over = fetch(Context::background(), h.state, 12, "", small);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, kTooLarge);
  // The export of exactly the cap was held until the second fetch emptied the slot, so a refused
  // workbook leaves neither the old export nor a new one.
  EXPECT_EQ(held_id(), 0u);
}

TEST_F(SurveyExport, AnExportExpiresAndItsExpiryNeverRemovesANewerOne) {
  sign_in("@admin:hs");
  auto first = fetch(Context::background(), h.state, 1, "", {.hold = std::chrono::milliseconds(200)});
  ASSERT_TRUE(first.ok());
  // Expiry happens without any call from the client. The 30 seconds only bound the wait on a slow
  // machine; the hold itself is 200 ms.
  EXPECT_TRUE(testutil::wait_until([] { return held_id() == 0; }, std::chrono::seconds(30), std::chrono::milliseconds(5)));
  EXPECT_EQ(h.call("survey_export_save", {{"id", first->id}, {"name", "late"}}).error(), kNoExport);

  // An early export's expiry comes while a later one is held: the later one stays until its
  // own expiry (its hold starts within its fetch, so never before `late_asked` + its hold).
  auto early = fetch(Context::background(), h.state, 1, "", {.hold = std::chrono::milliseconds(300)});
  ASSERT_TRUE(early.ok());
  // Far longer than the early hold of 300 ms, so the early expiry falls due while the later export
  // is still held.
  constexpr auto kLateHold = std::chrono::milliseconds(1500);
  const auto late_asked = std::chrono::steady_clock::now();
  auto late = fetch(Context::background(), h.state, 2, "", {.hold = kLateHold});
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(held_id(), late->id);
  // Waits for any change of id and leaves the verdict to the elapsed time: an early expiry that
  // emptied the slot would end this wait near 300 ms, well short of 1500.
  ASSERT_TRUE(testutil::wait_until([&] { return held_id() != late->id; }, std::chrono::seconds(30), std::chrono::milliseconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - late_asked, kLateHold) << "the early expiry took the later export";
  EXPECT_EQ(held_id(), 0u);

  // A held export is saved.
  auto kept = fetch(Context::background(), h.state, 2, "");
  // Fetched with the default options, whose hold is long enough for the save that follows at once.
  ASSERT_TRUE(kept.ok());
  auto saved = h.call("survey_export_save", {{"id", kept->id}, {"name", "late"}});
  EXPECT_TRUE(saved.ok) << saved.error();
}

}  // namespace
}  // namespace mvx::apps::surveyexport
