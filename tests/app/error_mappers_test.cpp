/*
 * Checks the small pure functions that turn failures into what a caller receives, plus
 * percent-encoding and the choice of the data folder. Errors are built by hand with a kind, status
 * and code, so no server is involved. Most tests are tables of input and expected output, where
 * neighbouring rows differ in one detail to show which detail decides.
 */
#include "app/error_mappers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mvx::app {
namespace {

using nlohmann::json;

// Builds an error of kind Http, the kind for which the send classification looks at status and
// code.
Error http_error(int status, std::string errcode, std::string text = "server said no") {
  Error e(ErrorKind::Http, std::move(text));
  e.http_status = status;
  e.errcode = std::move(errcode);
  return e;
}

TEST(LocalFail, KeepsTextAndIsRejected) {
  EXPECT_EQ(local_fail(""), (SendFail{"", FailClass::Rejected}));
  const SendFail f = local_fail("не удалось проверить шифрование");
  EXPECT_EQ(f.text, "не удалось проверить шифрование");
  EXPECT_EQ(f.class_text(), "rejected");
}

TEST(SdkFail, ClassifiesByStatusBodyAndCode) {
  struct Case {
    Error error;
    FailClass expected;
  };
  Error transport(ErrorKind::Transport, "connection refused");
  Error timeout(ErrorKind::Timeout, "timeout: request");
  Error local(ErrorKind::Db, "store is closed");
  // The code alone must not decide: this error has kind Db and no status set here.
  local.errcode = "M_FORBIDDEN";  // not an HTTP answer, whatever the code says
  Error transport_with_status(ErrorKind::Transport, "reset");
  // Has the status and code of a refusal but kind Transport, so it stays Unknown.
  transport_with_status.http_status = 403;
  transport_with_status.errcode = "M_FORBIDDEN";
  // Rejected needs three things together: kind Http, a status from 400 to 499 and a code from a
  // known set, matched with its case. M_FORBIDDEN is Rejected at 403 but Unknown at 399 and 500.
  // Codes such as M_LIMIT_EXCEEDED or M_UNKNOWN_TOKEN stay Unknown even with a 4xx status.
  const Case cases[] = {
      {http_error(403, "M_FORBIDDEN"), FailClass::Rejected},
      {http_error(413, "M_TOO_LARGE"), FailClass::Rejected},
      {http_error(400, "M_BAD_JSON"), FailClass::Rejected},
      {http_error(400, "M_NOT_JSON"), FailClass::Rejected},
      {http_error(499, "M_UNSUPPORTED_ROOM_VERSION"), FailClass::Rejected},
      {http_error(400, "M_GUEST_ACCESS_FORBIDDEN"), FailClass::Rejected},
      {http_error(429, "M_LIMIT_EXCEEDED"), FailClass::Unknown},
      {http_error(404, "M_NOT_FOUND"), FailClass::Unknown},
      {http_error(401, "M_UNKNOWN_TOKEN"), FailClass::Unknown},
      {http_error(500, "M_UNKNOWN"), FailClass::Unknown},
      {http_error(400, ""), FailClass::Unknown},  // body was not a standard Matrix error
      {http_error(403, "m_forbidden"), FailClass::Unknown},
      {http_error(403, "ORG_CUSTOM"), FailClass::Unknown},
      {http_error(399, "M_FORBIDDEN"), FailClass::Unknown},
      {http_error(500, "M_FORBIDDEN"), FailClass::Unknown},
      {transport, FailClass::Unknown},
      {timeout, FailClass::Unknown},
      {local, FailClass::Unknown},
      {transport_with_status, FailClass::Unknown},
  };
  for (const auto& c : cases) {
    const SendFail f = sdk_fail(c.error);
    EXPECT_EQ(f.fail_class, c.expected) << c.error.http_status << " " << c.error.errcode << " "
                                        << c.error.message;
    // Whatever the class, the message passes through unchanged.
    EXPECT_EQ(f.text, c.error.message);
  }
  EXPECT_EQ(sdk_fail(http_error(500, "M_UNKNOWN")).class_text(), "unknown");
}

TEST(ReqErr, JoinsCauseChainWithLeftArrow) {
  EXPECT_EQ(req_err(Error("alone")), "alone");
  Error inner(ErrorKind::Transport, "Connection refused");
  Error middle(ErrorKind::Transport, "error trying to connect");
  middle.caused_by(inner);
  Error outer(ErrorKind::Transport, "error sending request for url (https://x/y)");
  outer.caused_by(middle);
  // The bytes E2 86 90 are the left arrow in UTF-8. The outermost error comes first and the root
  // cause last.
  EXPECT_EQ(req_err(outer),
            "error sending request for url (https://x/y) \xE2\x86\x90 error trying to connect "
            "\xE2\x86\x90 Connection refused");
  // Nothing is trimmed: empty and padded texts pass as they are.
  Error padded(" a ");
  padded.caused_by(Error(""));
  // The two spaces after the a are its own padding and the one before the arrow; the empty cause
  // still gets its arrow.
  EXPECT_EQ(req_err(padded), " a  \xE2\x86\x90 ");
}

TEST(PhoneApiErr, PicksMessageRetryOrDefault) {
  const std::string def = "Не удалось войти.";
  struct Case {
    const char* body;
    std::string expected;
  };
  // A message that is not blank wins and keeps its padding. A blank one, no-break and ideographic
  // spaces included, gives way to the default text, with the delay added when retry_after is a
  // non-negative integer. Zero counts, and the largest 64-bit value is printed in full. 30.0 is
  // refused because JSON parsing makes it a floating-point number. Anything but an object gives
  // the plain default.
  const Case cases[] = {
      {R"({"message":"Код устарел","retry_after":30})", "Код устарел"},
      {R"({"message":"  padded  "})", "  padded  "},
      {R"({"message":"   ","retry_after":12})", def + " Повторите через 12 с."},
      {R"({"message":"\u00a0\u3000","retry_after":5})", def + " Повторите через 5 с."},
      {R"({"retry_after":0})", def + " Повторите через 0 с."},
      {R"({"retry_after":18446744073709551615})", def + " Повторите через 18446744073709551615 с."},
      {R"({"retry_after":30})", def + " Повторите через 30 с."},
      {R"({"retry_after":-1})", def},
      {R"({"retry_after":1.5})", def},
      {R"({"retry_after":"30"})", def},
      {R"({"retry_after":30.0})", def},
      {R"({"message":42})", def},
      {R"({"message":""})", def},
      {R"({})", def},
      {R"([{"message":"x"}])", def},
      {R"("message")", def},
      {R"(null)", def},
  };
  for (const auto& c : cases)
    EXPECT_EQ(phone_api_err(json::parse(c.body), def), c.expected) << c.body;
  // Values built in code (signed integers) count like parsed ones.
  EXPECT_EQ(phone_api_err(json{{"retry_after", 7}}, def), def + " Повторите через 7 с.");
  // The signed type is accepted above for 7, but a negative value is still ignored.
  EXPECT_EQ(phone_api_err(json{{"retry_after", -7}}, def), def);
}

TEST(Pct, EncodesEverythingButUnreserved) {
  // Encoding works on bytes, not characters, with upper-case hex digits: "ё" is two bytes in UTF-8
  // and becomes %D1%91. The last input needs its explicit length, as the zero byte would otherwise
  // end the string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {"/", "%2F"},
      {":", "%3A"},
      {"%", "%25"},
      {"+!@", "%2B%21%40"},
      {"ё", "%D1%91"},
      {"!room:example.org", "%21room%3Aexample.org"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pct(in), out) << in;
}

TEST(DataDir, JoinsBundleIdOrFallsBackToCwd) {
  EXPECT_EQ(data_dir_from(std::filesystem::path("/home/u/.local/share")),
            std::filesystem::path("/home/u/.local/share/raveda.quorvel.call.desktop"));
  EXPECT_EQ(data_dir_from(std::nullopt), std::filesystem::path("."));
  // An empty base path counts as no base path. Joining the folder name to it would give a relative
  // path instead of ".".
  EXPECT_EQ(data_dir_from(std::filesystem::path()), std::filesystem::path("."));
  // Not created.
  EXPECT_FALSE(std::filesystem::exists(data_dir_from(std::filesystem::path("/nonexistent-root"))));
}

}  // namespace
}  // namespace mvx::app
