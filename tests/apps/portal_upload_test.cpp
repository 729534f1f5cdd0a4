// The portal uploads: the readers of the raw family's inputs, the multipart writer, and the
// five commands through the dispatcher against the portal stand-in (and the mail stand-in for
// meeting recordings): what reaches the server, what is refused before it, and the answers.
#include <gtest/gtest.h>

#include <string>

#include "apps/offline_client.h"
#include "apps/portal_upload.h"
#include "platform/http/http.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/standin_process.h"

namespace mvx::apps {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Standard padded base64, used to build the name headers. Three bytes become four characters:
// "a.png" is "a.p" giving "YS5w", then "ng" giving "bmc=".
std::string b64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts matter for UTF-8 names: where char is signed, a byte from 0x80 up would be
    // negative and spoil the higher bits. With them v stays within 24 bits and v >> 18 is at most
    // 63, inside the alphabet.
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  // One byte left: its 8 bits fill two characters, the last 4 bits being zero, and two padding
  // signs follow.
  if (s.size() - i == 1) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    // Two bytes left: 16 bits fill three characters with 2 zero bits at the end. Leaving those
    // bits zero is what makes the output canonical.
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

// ---- readers and the writer ------------------------------------------------------------------

TEST(PortalUploadInputs, FileNamesDecodeOnlyFromStrictBase64OverUtf8) {
  // An absent name means the text was refused, while an empty text decodes to an empty name.
  // "QR==" shows the canonical rule: Q and R are 010000 010001, so the byte is 'A' and the 4 bits
  // left over are 0001; only "QQ==" leaves them zero.
  struct Case {
    std::string text;
    std::optional<std::string> name;
  } cases[] = {
      {b64("report.pdf"), "report.pdf"},
      {b64("Резюме.docx"), "Резюме.docx"},
      {"", ""},
      {"cmVwb3J0LnBkZg", std::nullopt},    // padding missing
      {"cmVw-3J0LnBk", std::nullopt},      // outside the standard alphabet
      {"QR==", std::nullopt},              // not canonical (the unused bits are set)
      {"/w==", std::nullopt},              // 0xFF: not UTF-8
      {"cmVw b3J0", std::nullopt},         // white space
  };
  for (const auto& c : cases) EXPECT_EQ(decode_file_name(c.text), c.name) << c.text;
}

TEST(PortalUploadInputs, FileNameRuleAndDocumentNumbers) {
  // Besides the empty name, separators and the quote, control characters are refused, including
  // DEL and U+0085, which takes two bytes in UTF-8 (C2 85).
  for (std::string bad : {"", "a/b.pdf", "a\\b.pdf", "a\"b.pdf", "a\tb.pdf", "a\nb.pdf", "a\rb", "a\x7f",
                          "a\xc2\x85.pdf"})
    EXPECT_FALSE(portal_file_name_ok(bad)) << bad;
  EXPECT_TRUE(portal_file_name_ok("Отчёт за март.pdf"));
  EXPECT_TRUE(portal_file_name_ok(std::string(255, 'a'), 255));
  EXPECT_FALSE(portal_file_name_ok(std::string(256, 'a'), 255));
  // 254 letters and one Cyrillic letter are 255 characters but 254 + 2 = 256 bytes, so the limit
  // counts bytes.
  EXPECT_FALSE(portal_file_name_ok(std::string(254, 'a') + "я", 255));  // 256 bytes of UTF-8

  // 0 stands for whatever can't be read: trailing letters, a lone sign, a leading space, or a
  // value one past INT64_MAX. A caller therefore can't tell "0" from bad text. Negative numbers
  // are returned as they are, and it is the upload command that refuses them.
  struct {
    const char* text;
    int64_t value;
  } docs[] = {{"7", 7}, {"+7", 7}, {"-5", -5}, {"0", 0}, {"12a", 0}, {"", 0}, {"+", 0}, {" 7", 0},
              {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& d : docs) EXPECT_EQ(read_doc_number(d.text), d.value) << d.text;
}

TEST(PortalUploadInputs, HeadersCountOnlyWithVisibleAsciiValues) {
  // Names match regardless of case. A value with a control character reads as empty, the same as a
  // missing header, but a tab is kept.
  const shell::Headers h{{"X-KB-Kind", "cover"}, {"x-kb-mime", "text/plain\x01"}, {"x-kb-doc", "\t7"}};
  EXPECT_EQ(raw_header(h, "x-kb-kind"), "cover");
  EXPECT_EQ(raw_header(h, "x-kb-mime"), "");
  EXPECT_EQ(raw_header(h, "x-kb-doc"), "\t7");
  EXPECT_EQ(raw_header(h, "x-kb-name"), "");
}

TEST(PortalUploadInputs, TheWriterRefusesWhatCouldBreakAPartHeader) {
  // A quote, a backslash or a control character could end the quoted filename or start a new
  // header line, so the writer fails instead of escaping them.
  for (std::string name : {"a\"b.pdf", "a\r\nContent-Type: text/html", "a\nb", "a\\", "a\x01"})
    EXPECT_FALSE(build_multipart({"x", name, "text/plain"}, {}).ok()) << name;
  // A media type needs a type and a subtype without spaces, and a parameter needs a name and an
  // unquoted value: "text/plain;" and "a/b;c" fail, while "text/plain; charset=utf-8" in the next
  // list passes.
  for (std::string mime : {"", "text", "text/plain\r\nX-Evil: 1", "text/plain; charset=\"utf-8\"", "text/ plain",
                           "text/plain;", "a/b;c"})
    EXPECT_FALSE(build_multipart({"x", "a.txt", mime}, {}).ok()) << mime;
  for (std::string mime : {"image/svg+xml", "text/plain; charset=utf-8", "application/vnd.ms-excel"})
    EXPECT_TRUE(build_multipart({"x", "a.txt", mime}, {}).ok()) << mime;

  // The length 5 is given because the content begins with a zero byte, at which a plain literal
  // would end. The bytes also hold a line break and "--", which must come through unchanged.
  auto form = build_multipart({std::string_view("\0\r\n--", 5), "отчёт.pdf", "application/pdf"}, {{"kind", "cover"}});
  ASSERT_TRUE(form.ok());
  // The boundary is read back from the content type, so the comparison doesn't depend on its
  // value. The 9 is the length of "boundary=".
  const std::string boundary = form->content_type.substr(form->content_type.find("boundary=") + 9);
  // The whole body is compared: the file part comes first, then the fields, each part ends with
  // CRLF, and the last boundary is closed with "--". The Cyrillic file name is written as raw
  // UTF-8.
  EXPECT_EQ(form->body, "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"отчёт.pdf\"\r\n"
                            "Content-Type: application/pdf\r\n\r\n" +
                            std::string("\0\r\n--", 5) + "\r\n--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\ncover\r\n--" + boundary + "--\r\n");
}

TEST(PortalUploadInputs, FileBytesAreWholeNumbersFrom0To255) {
  auto ok = mvx::json::read_value<FileBytes>(ordered_json::array({0, 255, 10}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->bytes, std::string("\x00\xff\n", 3));
  // One past the top, a negative, a fraction, a number as a string, and base64 text in place of
  // the array are all refused rather than converted.
  for (auto bad : {ordered_json::array({256}), ordered_json::array({-1}), ordered_json::array({1.5}),
                   ordered_json::array({"1"}), ordered_json("AAA=")})
    EXPECT_FALSE(mvx::json::read_value<FileBytes>(bad).ok()) << bad.dump();
}

// ---- the commands against the stand-in --------------------------------------------------------

class PortalUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = settings::defaults();
    s.learning_origin = portal.url();
    settings::set_current(s);
  }
  void TearDown() override {
    session::set_client(h.state, nullptr);
    settings::set_current(settings::defaults());
  }
  void sign_in(const std::string& user = "@anna:hs") {
    // The store directory takes the two characters after the "@" ("@anna:hs" gives "store-an"), so
    // users who begin alike would share a directory within one test.
    auto c = testing::offline_client(h.dir.path() / ("store-" + user.substr(1, 2)), user);
    // A failed ASSERT leaves only this helper, not the test that called it; such a test goes on
    // signed out and fails at its first upload.
    ASSERT_TRUE(c);
    session::set_client(h.state, c);
  }
  // The nonce header of the current session (without one, a resume upload passes only while no
  // client was ever replaced in this process).
  std::pair<std::string, std::string> nonce() { return {"x-vac-session", std::to_string(session::current_client_nonce(h.handle).value_or(0))}; }
  json uploads() { return *http.get_json(Context::background(), portal.url() + "/__test/uploads"); }
  // Must be called before the upload it is meant for, once for each prepared answer.
  void answer_next(int status, const std::string& body) {
    ASSERT_TRUE(http.post_json(Context::background(), portal.url() + "/__test/upload-answer",
                               {{"status", status}, {"body", body}})
                    .ok());
  }
  // The arguments are an empty object because the family reads its input from the body and the
  // headers. The minute leaves room for bodies of up to 64 MiB.
  testutil::Answer raw(const std::string& cmd, std::string body, shell::Headers headers) {
    return h.call(cmd, ordered_json::object(), {.raw_body = std::move(body), .headers = std::move(headers)},
                  std::chrono::seconds(60));
  }
  // The first part with that name, or null. Looking up a key in the null result gives null again,
  // so a missing part shows as a failed comparison instead of a crash.
  static json part(const json& upload, const std::string& name) {
    for (const auto& p : upload["parts"])
      if (p.value("name", "") == name) return p;
    return nullptr;
  }

  // Declared before the harness and so destroyed after it: the server outlives the client side
  // that talks to it.
  testutil::StandinProcess portal{"portal_standin/standin.py"};
  testutil::DispatchHarness h;
  http::Client http;
};

// Every local check answers in the server's form, before the session is looked at: these
// run signed out and nothing reaches the server.
TEST_F(PortalUploads, RawFamilyChecksComeBeforeTheSessionAndSendNothing) {
  const std::string name = b64("a.png");
  // Each row breaks one rule, and the error must match to the byte. The families differ: an empty
  // body is 400 "empty" for news and resumes but 413 "too_large" for kb. Types and kinds are
  // case-sensitive, so "IMAGE/PNG" and "Cover" fail. The oversized resume has no name header and
  // still answers 413, so its size is checked before its name.
  struct Case {
    const char* cmd;
    size_t size;
    shell::Headers headers;
    std::string error;
  } cases[] = {
      {"hr_news_file_upload", 10, {{"x-news-mime", "image/svg+xml"}, {"x-news-name", name}},
       R"(HTTP 400: {"error":"unsupported_type","code":"unsupported_type"})"},
      {"hr_news_file_upload", 10, {{"x-news-mime", "IMAGE/PNG"}, {"x-news-name", name}},
       R"(HTTP 400: {"error":"unsupported_type","code":"unsupported_type"})"},
      {"hr_news_file_upload", 10, {{"x-news-mime", "image/png"}, {"x-news-name", b64("a/b.png")}},
       R"(HTTP 400: {"error":"bad_filename"})"},
      {"hr_news_file_upload", 0, {{"x-news-mime", "image/png"}, {"x-news-name", name}},
       R"(HTTP 400: {"error":"empty","code":"empty"})"},
      {"hr_news_file_upload", (8u << 20) + 1, {{"x-news-mime", "image/png"}, {"x-news-name", name}},
       R"(HTTP 413: {"error":"too_large","code":"too_large"})"},
      {"hr_news_file_upload", 10, {{"x-news-mime", "image/png"}, {"x-news-name", "YS5wbmc"}},
       std::string(kPresendBadName)},
      {"kb_file_upload", 10, {{"x-kb-doc", "0"}, {"x-kb-kind", "cover"}, {"x-kb-name", name}},
       R"(HTTP 400: {"error":"bad_doc_id"})"},
      {"kb_file_upload", 10, {{"x-kb-doc", "-5"}, {"x-kb-kind", "cover"}, {"x-kb-name", name}},
       R"(HTTP 400: {"error":"bad_doc_id"})"},
      {"kb_file_upload", 10, {{"x-kb-doc", "12a"}, {"x-kb-kind", "cover"}, {"x-kb-name", name}},
       R"(HTTP 400: {"error":"bad_doc_id"})"},
      {"kb_file_upload", 10, {{"x-kb-kind", "cover"}, {"x-kb-name", name}}, R"(HTTP 400: {"error":"bad_doc_id"})"},
      {"kb_file_upload", 10, {{"x-kb-doc", "7"}, {"x-kb-kind", "Cover"}, {"x-kb-name", name}},
       R"(HTTP 400: {"error":"bad_kind"})"},
      {"kb_file_upload", 10, {{"x-kb-doc", "7"}, {"x-kb-kind", "cover"}, {"x-kb-name", b64("a\tb")}},
       R"(HTTP 400: {"error":"bad_filename"})"},
      {"kb_file_upload", 0, {{"x-kb-doc", "7"}, {"x-kb-kind", "cover"}, {"x-kb-name", name}},
       R"(HTTP 413: {"error":"too_large"})"},
      {"kb_file_upload", (64u << 20) + 1, {{"x-kb-doc", "7"}, {"x-kb-kind", "cover"}, {"x-kb-name", name}},
       R"(HTTP 413: {"error":"too_large"})"},
      {"vacancy_resume_upload", (10u << 20) + 1, {}, R"(HTTP 413: {"error":"too_large","code":"too_large"})"},
      {"vacancy_resume_upload", 10, {}, R"(HTTP 400: {"error":"bad_filename"})"},
      {"vacancy_resume_upload", 10, {{"x-vac-name", b64(std::string(256, 'a'))}}, R"(HTTP 400: {"error":"bad_filename"})"},
      {"vacancy_resume_upload", 10, {{"x-vac-name", b64("cv\".pdf")}}, R"(HTTP 400: {"error":"bad_filename"})"},
      {"vacancy_resume_upload", 0, {{"x-vac-name", name}}, R"(HTTP 400: {"error":"empty","code":"empty"})"},
      {"vacancy_resume_upload", 10, {{"x-vac-name", "/w=="}}, std::string(kPresendBadName)},
  };
  for (const auto& c : cases) {
    // The content is filler; only its length matters. The large rows are one byte over their
    // limits, for example (8 << 20) + 1 = 8388609 for news.
    auto a = raw(c.cmd, std::string(c.size, 'x'), c.headers);
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.error(), c.error) << c.cmd << " " << c.size;
  }
  // Signed out, a call that passes its checks stops at the session, still before sending.
  auto a = raw("kb_file_upload", "x", {{"x-kb-doc", "7"}, {"x-kb-kind", "cover"}, {"x-kb-name", name}});
  // One valid byte and valid headers, so the missing session is the only thing left to stop it.
  EXPECT_EQ(a.error(), "PRESEND: не залогинен");
  // JSON arguments instead of a raw body.
  EXPECT_EQ(h.call("hr_news_file_upload", {{"x", 1}}).error(), kPresendNoRawBody);
  // Counts for the whole test: neither the table nor the two calls after it may have reached the
  // server.
  EXPECT_EQ(uploads().size(), 0u);
}

TEST_F(PortalUploads, RawFamilySendsTheFilePartWithTheTokenAndBoundaryFilesAtTheirLimit) {
  sign_in();
  // Exactly 8 MiB, 8388608 bytes: the largest accepted news file, one byte less than the refused
  // one in the table above.
  const std::string image(8u << 20, '\x89');
  auto a = raw("hr_news_file_upload", image, {{"x-news-mime", "image/webp"}, {"x-news-name", b64("Новость.webp")}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(json::parse(a.value.get<std::string>())["ok"], true);

  const std::string kb(64u << 20, 'k');
  // The number is parsed before it goes into the path, so "+7" must arrive as docs/7. The empty
  // media type must arrive as application/octet-stream.
  a = raw("kb_file_upload", kb,
          {{"x-kb-doc", "+7"}, {"x-kb-kind", "attachment"}, {"x-kb-mime", ""}, {"x-kb-name", b64("spec.bin")}});
  ASSERT_TRUE(a.ok) << a.error();

  // 251 letters and ".pdf" make 255 bytes, the longest resume name accepted.
  a = raw("vacancy_resume_upload", "%PDF",
          {{"x-vac-name", b64(std::string(251, 'c') + ".pdf")}, {"x-vac-mime", "application/pdf"}, nonce()});
  ASSERT_TRUE(a.ok) << a.error();

  auto seen = uploads();
  // Fatal on purpose: the indexes below need all three uploads, in the order they were sent.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["path"], "/learning/api/admin/hr-news/files");
  EXPECT_EQ(seen[1]["path"], "/learning/api/admin/kb/docs/7/files");
  EXPECT_EQ(seen[2]["path"], "/learning/api/vacancies/files");
  for (const auto& u : seen) {
    EXPECT_EQ(u["headers"]["authorization"], "Bearer tok");
    EXPECT_TRUE(u["content_type"].get<std::string>().starts_with("multipart/form-data; boundary="));
  }
  auto news = part(seen[0], "file");
  EXPECT_EQ(news["filename"], "Новость.webp");
  EXPECT_EQ(news["content_type"], "image/webp");
  // Compared by size, which shows that a file at the limit wasn't cut short.
  EXPECT_EQ(news["size"], image.size());
  // News sends the file alone, while kb adds a "kind" field.
  EXPECT_EQ(seen[0]["parts"].size(), 1u);
  auto kbf = part(seen[1], "file");
  EXPECT_EQ(kbf["content_type"], "application/octet-stream");
  EXPECT_EQ(kbf["size"], kb.size());
  EXPECT_EQ(part(seen[1], "kind")["value"], "attachment");
  EXPECT_EQ(part(seen[2], "file")["filename"], std::string(251, 'c') + ".pdf");
  EXPECT_EQ(part(seen[2], "file")["value"], "%PDF");
}

TEST_F(PortalUploads, ResumeUploadsHoldToTheSessionTheUiSaw) {
  sign_in();
  const auto current = session::current_client_nonce(h.handle);
  // Must hold before the value is dereferenced below to make a nonce that doesn't match.
  ASSERT_TRUE(current);
  EXPECT_TRUE(raw("vacancy_resume_upload", "cv", {{"x-vac-name", b64("cv.pdf")}, nonce()}).ok);
  // Current + 1 is certain to differ from the live session, standing for a page that still shows
  // another one.
  auto stale =
      raw("vacancy_resume_upload", "cv", {{"x-vac-name", b64("cv.pdf")}, {"x-vac-session", std::to_string(*current + 1)}});
  EXPECT_EQ(stale.error(), "PRESEND: " + std::string(session::kStaleSession));
  // A content type that is not a plain media type never reaches the part header.
  auto bad_mime =
      raw("vacancy_resume_upload", "cv", {{"x-vac-name", b64("cv.pdf")}, {"x-vac-mime", "text/html\"; x=\""}, nonce()});
  // The refusal comes from the multipart writer, yet it carries PRESEND because nothing was sent.
  EXPECT_TRUE(bad_mime.error().starts_with("PRESEND: multipart: invalid media type")) << bad_mime.error();
  // Only the upload with the matching nonce arrived; the other two stopped before the server.
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(PortalUploads, LearningUploadSendsMaterialIdAndChecksOnlyWhatTheFormNeeds) {
  // The arguments are valid, so only the missing session can refuse them. Unlike the raw family,
  // this command answers without the PRESEND prefix.
  EXPECT_EQ(h.call("learning_upload", {{"fileBytes", {1}}, {"materialId", 1}, {"filename", "a"}, {"mime", "a/b"}}).error(),
            "не залогинен");
  sign_in();
  // The four numbers are the bytes of "%PDF", compared as text at the end. A negative material id
  // is passed on as given, unlike a kb document number.
  auto a = h.call("learning_upload",
                  {{"fileBytes", {37, 80, 68, 70}}, {"materialId", -3}, {"filename", "урок 1.pdf"}, {"mime", "application/pdf"}});
  ASSERT_TRUE(a.ok) << a.error();
  // This command has no name check of its own form: the refusal is the multipart writer's message.
  for (const char* name : {"a\".pdf", "a\r\n.pdf"}) {
    a = h.call("learning_upload", {{"fileBytes", {1}}, {"materialId", 1}, {"filename", name}, {"mime", "application/pdf"}});
    EXPECT_TRUE(a.error().starts_with("multipart: the file name")) << a.error();
  }
  a = h.call("learning_upload", {{"fileBytes", {1}}, {"materialId", 1}, {"filename", "a.pdf"}, {"mime", "pdf\r\nX: y"}});
  EXPECT_TRUE(a.error().starts_with("multipart: invalid media type")) << a.error();
  // The command layer refuses wrong JSON before anything else.
  for (auto bad : {ordered_json{{"fileBytes", {300}}, {"materialId", 1}, {"filename", "a"}, {"mime", "a/b"}},
                   ordered_json{{"fileBytes", {1}}, {"materialId", 1.5}, {"filename", "a"}, {"mime", "a/b"}}})
    EXPECT_TRUE(h.call("learning_upload", bad).error().starts_with("invalid args")) << bad.dump();

  auto seen = uploads();
  // Of all the calls above only the first signed-in one was sent.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/learning/api/admin/materials/upload");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok");
  // Both the number and the order of the parts are fixed: the file first, then material_id as
  // decimal text.
  ASSERT_EQ(seen[0]["parts"].size(), 2u);
  EXPECT_EQ(seen[0]["parts"][0]["name"], "file");
  EXPECT_EQ(seen[0]["parts"][0]["filename"], "урок 1.pdf");
  EXPECT_EQ(seen[0]["parts"][0]["value"], "%PDF");
  EXPECT_EQ(seen[0]["parts"][1]["name"], "material_id");
  EXPECT_EQ(seen[0]["parts"][1]["value"], "-3");
}

TEST_F(PortalUploads, AnswersOfTheServerEmptyBodiesRefusalsAndRedirects) {
  sign_in();
  // Built once for the whole test, after sign_in, since the nonce is that of the session current
  // at this moment.
  const shell::Headers resume{{"x-vac-name", b64("cv.pdf")}, nonce()};
  answer_next(201, "");
  auto a = raw("vacancy_resume_upload", "cv", resume);
  ASSERT_TRUE(a.ok);
  // A success with an empty body becomes an empty JSON object, so the caller can still parse it. A
  // body that isn't empty is passed on as it is, even an array.
  EXPECT_EQ(a.value, "{}");
  answer_next(200, "[1,2]");
  EXPECT_EQ(raw("vacancy_resume_upload", "cv", resume).value, "[1,2]");
  answer_next(403, R"({"error":"forbidden"})");
  EXPECT_EQ(raw("vacancy_resume_upload", "cv", resume).error(), R"(HTTP 403: {"error":"forbidden"})");

  // A redirect is an answer like any other: the file and the token stay with this server.
  testutil::StandinProcess elsewhere{"portal_standin/standin.py"};
  // Posted directly because answer_next sets no headers and no count. The count of 3 covers the
  // three commands below, one redirect each.
  ASSERT_TRUE(http.post_json(Context::background(), portal.url() + "/__test/upload-answer",
                             {{"status", 307},
                              {"body", "moved"},
                              {"headers", {{"Location", elsewhere.url() + "/learning/api/vacancies/files"}}},
                              {"count", 3}})
                  .ok());
  EXPECT_EQ(raw("vacancy_resume_upload", "cv", resume).error(), "HTTP 307: moved");
  EXPECT_EQ(raw("hr_news_file_upload", "img", {{"x-news-mime", "image/png"}, {"x-news-name", b64("a.png")}}).error(),
            "HTTP 307: moved");
  EXPECT_EQ(h.call("learning_upload", {{"fileBytes", {1}}, {"materialId", 1}, {"filename", "a"}, {"mime", "a/b"}}).error(),
            "HTTP 307: moved");
  // 307 keeps the method and body, so a client that followed it would have delivered the file
  // here. An empty list shows that none of the three did.
  EXPECT_EQ(http.get_json(Context::background(), elsewhere.url() + "/__test/uploads")->size(), 0u);
}

TEST_F(PortalUploads, AFailedExchangeAnswersTheClientTextWithItsCausesOnlyForTheRawFamily) {
  sign_in();
  auto s = settings::current();
  // Changes only the origin, in a copy of the current settings, to a local port where no server is
  // expected, so the connection itself fails. TearDown restores the defaults.
  s.learning_origin = "http://127.0.0.1:1";
  settings::set_current(s);
  auto raw_answer = raw("vacancy_resume_upload", "cv", {{"x-vac-name", b64("cv.pdf")}, nonce()});
  EXPECT_FALSE(raw_answer.ok);
  // PRESEND tells the caller that nothing was sent. Once the exchange has begun that can't be
  // promised, so the prefix must be absent.
  EXPECT_FALSE(raw_answer.error().starts_with("PRESEND")) << raw_answer.error();
  // The arrow joins the message to its causes. The JSON command below gives the message without
  // them.
  EXPECT_NE(raw_answer.error().find(" ← "), std::string::npos) << raw_answer.error();
  auto form = h.call("learning_upload", {{"fileBytes", {1}}, {"materialId", 1}, {"filename", "a"}, {"mime", "a/b"}});
  EXPECT_FALSE(form.ok);
  EXPECT_EQ(form.error().find(" ← "), std::string::npos) << form.error();
}

}  // namespace
}  // namespace mvx::apps

namespace mvx::apps {
namespace {

class MeetingRecordingUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = settings::defaults();
    s.mail_origin = mail.url();
    settings::set_current(s);
  }
  void TearDown() override {
    session::set_client(h.state, nullptr);
    settings::set_current(settings::defaults());
  }
  nlohmann::json uploads() { return *http.get_json(Context::background(), mail.url() + "/__test/uploads"); }
  // Keeps the order of the parts, so comparing the list checks which fields were sent and also
  // their sequence.
  static std::vector<std::string> names(const nlohmann::json& upload) {
    std::vector<std::string> out;
    for (const auto& p : upload["parts"]) out.push_back(p["name"]);
    return out;
  }

  testutil::StandinProcess mail{"mail_standin/standin.py"};
  testutil::DispatchHarness h;
  http::Client http;
};

TEST_F(MeetingRecordingUpload, SendsTheRecordingAndOnlyTheOptionalFieldsGiven) {
  // The optional fields show two kinds of nothing: endedMs is an empty string and is sent as an
  // empty field, while eventId is null and is left out like a field never given.
  nlohmann::ordered_json args{{"fileBytes", {26, 69, 223, 163}}, {"filename", "Планёрка.webm"}, {"mime", "video/webm"},
                              {"startedMs", "1700000000000"}, {"endedMs", ""}, {"eventId", nullptr}};
  EXPECT_EQ(h.call("meeting_recording_upload", args).error(), "не залогинен");
  auto c = testing::offline_client(h.dir.path() / "store", "@anna:hs");
  ASSERT_TRUE(c);
  session::set_client(h.state, c);

  auto a = h.call("meeting_recording_upload", args);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(nlohmann::json::parse(a.value.get<std::string>())["id"], "rec-1");
  // The same arguments are extended, so the second upload carries the earlier fields and the three
  // new ones; eventId changes from null to a value.
  args["subject"] = "Итоги";
  args["eventId"] = "ev-1";
  args["noteSections"] = "[]";
  ASSERT_TRUE(h.call("meeting_recording_upload", args).ok);
  // The quote would close the filename early and let the rest be read as a second name parameter,
  // so the writer refuses the form.
  args["filename"] = "a\"; name=\"x.webm";
  EXPECT_TRUE(h.call("meeting_recording_upload", args).error().starts_with("multipart: the file name"));
  // A redirect is not followed: the recording and the token stay with the mail origin.
  auto elsewhere = *http.get_json(Context::background(), mail.url() + "/__test/elsewhere");
  ASSERT_TRUE(http.post_json(Context::background(), mail.url() + "/__test/answer",
                             {{"method", "POST"}, {"path", "/v1/meeting-recording"}, {"status", 307}, {"body", "moved"},
                              {"headers", {{"Location", elsewhere["url"].get<std::string>() + "/email-api/v1/landed"}}}})
                  .ok());
  // A valid name has to be put back first; otherwise the writer would refuse again and the
  // redirect would never be reached.
  args["filename"] = "a.webm";
  EXPECT_EQ(h.call("meeting_recording_upload", args).error(), "HTTP 307: moved");
  // The address the redirect names must have received no request at all.
  EXPECT_EQ((*http.get_json(Context::background(), mail.url() + "/__test/elsewhere"))["requests"].size(), 0u);

  auto seen = uploads();
  // Only the two accepted recordings are listed: neither the refused name nor the redirected call
  // adds an entry.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(names(seen[0]), (std::vector<std::string>{"file", "started_ms", "ended_ms"}));
  EXPECT_EQ(seen[0]["parts"][0]["filename"], "Планёрка.webm");
  EXPECT_EQ(seen[0]["parts"][0]["content_type"], "video/webm");
  EXPECT_EQ(seen[0]["parts"][0]["size"], 4);
  EXPECT_EQ(seen[0]["parts"][1]["value"], "1700000000000");
  EXPECT_EQ(seen[0]["parts"][2]["value"], "");
  // Optional fields follow the timestamps in a fixed order, which is why the subject is at index
  // 3.
  EXPECT_EQ(names(seen[1]),
            (std::vector<std::string>{"file", "started_ms", "ended_ms", "subject", "event_id", "note_sections"}));
  EXPECT_EQ(seen[1]["parts"][3]["value"], "Итоги");
}

}  // namespace
}  // namespace mvx::apps
