// The end-to-end report file of the shell: private, never through a link, and without the
// credentials that answers, loaded pages and opened links may carry.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/shell/e2e_report.h"
#include "support/temp_dir.h"

namespace mvx::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(E2eReport, TheFileIsPrivateAndNeverOpenedThroughALink) {
  testutil::TempDir dir;
  const fs::path report = dir.path() / "report.ndjson";
  // Under umask 022 a file created with the usual mode 0666 would end up 0644, so the 0600
  // expected below has to come from open_e2e_report itself. The mask belongs to the whole process
  // and is put back right after the call.
  const mode_t old = ::umask(022);
  FILE* f = open_e2e_report(report);
  ::umask(old);
  ASSERT_NE(f, nullptr);
  std::fputs("one\n", f);
  std::fclose(f);
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing looser file is made private; what it held stays (the report appends).
  ASSERT_EQ(::chmod(report.c_str(), 0644), 0);
  f = open_e2e_report(report);
  ASSERT_NE(f, nullptr);
  std::fputs("two\n", f);
  std::fclose(f);
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(report);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "one\ntwo\n");

  const fs::path victim = dir.path() / "victim";
  // The temporary stream closes at the end of the statement, so "keep" is on disk before the link
  // is opened. Opening through the link must fail and leave the target neither truncated nor
  // appended to.
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir.path() / "link.ndjson");
  EXPECT_EQ(open_e2e_report(dir.path() / "link.ndjson"), nullptr);
  std::ifstream v(victim);
  std::string kept((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
}

TEST(E2eReport, LinesLeaveCredentialsOut) {
  // The secret sits in the URL's fragment, not in its query. Its value is replaced up to the next
  // "&", and the parameter's name and "lang=ru" stay readable.
  const json launch = {{"kind", "call"},
                       {"command", "miniapp_launch"},
                       {"ok", true},
                       {"value", {{"mode", "iframe"}, {"url", "https://t.apps.example/p?x=1#qv_token=SECRET&lang=ru"}}}};
  EXPECT_EQ(e2e_report_line(launch)["value"]["url"], "https://t.apps.example/p?x=1#qv_token=<redacted>&lang=ru");

  // Credentials are recognised by key at several depths, in snake and camel case, inside an array,
  // and where the value is an object rather than a string.
  const json answers = {{"value",
                         {{"jwt", "SECRET"},
                          {"access_token", "SECRET"},
                          {"refreshToken", "SECRET"},
                          {"recoveryKey", "SECRET"},
                          {"nested", json::array({{{"openid_token", {{"a", "SECRET"}}}}})},
                          {"backup", {{"key", "SECRET"}, {"algorithm", "m.megolm_backup.v1"}}},
                          {"userCode", "ABCD-1234"},
                          {"codeLength", 4}}}};
  const json out = e2e_report_line(answers);
  // Searching the whole serialised line catches a secret left at any depth, without naming each
  // key.
  EXPECT_EQ(out.dump().find("SECRET"), std::string::npos) << out.dump();
  EXPECT_EQ(out["value"]["userCode"], "ABCD-1234") << "a code the user reads off the screen stays";
  // Together with userCode this shows that a key merely containing "code" is kept, although a URL
  // parameter named exactly "code" is redacted below.
  EXPECT_EQ(out["value"]["codeLength"], 4);
  EXPECT_EQ(out["value"]["backup"]["algorithm"], "m.megolm_backup.v1");

  // The passcode record is a secret whatever its shape; other answers of that form are not.
  const json passcode = {{"kind", "call"}, {"command", "passcode_get"}, {"ok", true},
                         {"value", R"({"salt":"SECRET","hash":"SECRET"})"}};
  EXPECT_EQ(e2e_report_line(passcode)["value"], kE2eRedacted);
  EXPECT_EQ(e2e_report_line(passcode)["command"], "passcode_get");
  // A null answer stays null, so the report still tells an absent record from a redacted one.
  EXPECT_TRUE(e2e_report_line({{"command", "passcode_get"}, {"value", nullptr}})["value"].is_null());
  EXPECT_EQ(e2e_report_line({{"command", "app_version"}, {"value", "1.2.3"}})["value"], "1.2.3");

  struct Case {
    const char* in;
    const char* out;
  };
  // Parameters may follow "?" or "#" and be split by "&" or ";": in the second case "b=2" survives
  // between two redacted values. Empty names, empty parts and a bare "token" without "=" pass
  // through unchanged.
  const Case urls[] = {
      {"raveda.quorvel.call.desktop:/cb?code=SECRET&state=SECRET", "raveda.quorvel.call.desktop:/cb?code=<redacted>&state=<redacted>"},
      {"https://h/x?access_token=SECRET;b=2#key=v", "https://h/x?access_token=<redacted>;b=2#key=<redacted>"},
      {"morvex://e2e/room?x=1", "morvex://e2e/room?x=1"},
      {"plain text", "plain text"},
      {"https://h/?=&&token", "https://h/?=&&token"},
  };
  for (const auto& c : urls) EXPECT_EQ(without_credential_params(c.in), c.out) << c.in;
  // The strings in a "links" line's array go through the same filter, so an opened sign-in return
  // is reported without its code and state.
  EXPECT_EQ(e2e_report_line({{"kind", "links"}, {"urls", {urls[0].in}}})["urls"][0], urls[0].out);
}

}  // namespace
}  // namespace mvx::shell
