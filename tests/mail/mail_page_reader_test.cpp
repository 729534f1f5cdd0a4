// The quick reader of list pages against the strict one: whatever the quick reader answers
// is what the strict one reads, and every text the strict one refuses the quick one leaves to
// it, so the upsert's records and error texts are the strict reader's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mail_page_reader.h"
#include "mail/mail_records.h"

namespace mvx::mail {
namespace {

// Presence is compared first, so after that line testing `a` alone covers both sides, and two
// absent addresses are equal. An absent address differs from one given as `{}`, which is present
// with neither name nor email.
bool same_addr(const std::optional<AddrIn>& a, const std::optional<AddrIn>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->name == b->name && a->email == b->email);
}

// Compares every field the tests look at, so a field added to the record needs a term here, or the
// two readers could disagree on it unnoticed. The optional fields compare presence as well as
// value: a null subject does not equal an empty one.
bool same_item(const ListItemIn& a, const ListItemIn& b) {
  return a.id == b.id && a.account_id == b.account_id && a.conversation_id == b.conversation_id &&
         a.subject == b.subject && same_addr(a.from, b.from) && a.preview == b.preview && a.ts == b.ts &&
         a.is_read == b.is_read && a.flagged == b.flagged && a.has_attachments == b.has_attachments &&
         a.sort_key == b.sort_key;
}

// The sizes are compared before the loop, which is what keeps `b.items[i]` in range. Item order
// counts: the same items in another order make a different page.
bool same_page(const UpsertListPayload& a, const UpsertListPayload& b) {
  if (a.folder != b.folder || a.items.size() != b.items.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!same_item(a.items[i], b.items[i])) return false;
  return true;
}

// Wraps the text in `depth` arrays: `nested(2, "1")` gives `[[1]]`. The depth must not be
// negative, since the cast would turn it into a huge length.
std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

TEST(MailPageReader, AgreesWithTheStrictReader) {
  // Quick: both readers accept and give equal pages. StrictOnly: the quick reader answers nothing
  // and the strict one accepts. Refused: neither gives a page.
  enum Want { Quick, StrictOnly, Refused };
  struct Case {
    std::string text;
    Want want;
  };
  // 1100 arrays around one number is valid JSON, but deeper than the quick reader is expected to
  // go, so the text belongs to the StrictOnly group.
  const std::string deep = nested(1100, "1");
  // Many cases sit in pairs on either side of a limit. 9223372036854775807 fits a signed 64-bit
  // sort_key and the next number is refused; -0 is an integer but -0.0 is not; 1e-400 is accepted
  // although too small for a double, while 1e400 is refused. Repeated keys are refused at any
  // depth, even inside ignored fields, and the 18-key objects check this for long ones: all
  // distinct is accepted, k1 again at the end is not. The text ending in a zero byte gives its
  // length, 26, because a plain C string would stop before that byte.
  const Case cases[] = {
      // Read by the quick reader.
      {R"({"folder":"inbox","items":[]})", Quick},
      {R"( {"items":[{"id":"m1"}],"folder":"f","other":{"a":[1,{"b":null}]}} )", Quick},
      {R"({"folder":"f","items":[{"id":"m2","account_id":"","subject":null,"from":{"name":"Ann","x":1},"is_read":true,)"
       R"("flagged":false,"has_attachments":true,"sort_key":-5,"extra":[1,2.5,"x"],"ts":"2026-01-01T10:00:00Z",)"
       R"("preview":"p","conversation_id":"c"}]})",
       Quick},
      {R"({"folder":"f","items":[{"id":"a","from":null,"sort_key":null},{"id":"b","from":{}}]})", Quick},
      {R"({"folder":"f","items":[{"id":"a","sort_key":9223372036854775807},{"id":"b","sort_key":-9223372036854775808}]})",
       Quick},
      {R"({"folder":"f","items":[{"id":"a","sort_key":-0}]})", Quick},
      {"{\"folder\":\"f\\u00e9\\ud83d\\ude00\\n\\\"\",\"items\":[{\"id\":\"\\u0000x\",\"subject\":\"\xd0\x9f\xd1\x80\"}]}", Quick},
      {R"({"folder":"f","items":[{"id":"a","x":{"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
       R"("k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":18}}]})",
       Quick},
      {R"({"folder":"f","items":[{"id":"a","x":1e-400}]})", Quick},
      // Accepted by the strict reader only: left to it.
      {"\xef\xbb\xbf{\"folder\":\"f\",\"items\":[]}", StrictOnly},
      {std::string("{\"folder\":\"f\",\"items\":[]}\0", 26), StrictOnly},
      {R"({"folder":"f","items":[{"id":"a","x":123456789012345678901234567890}]})", StrictOnly},
      {R"({"folder":"f","items":[{"id":"a","x":)" + deep + "}]}", StrictOnly},
      // Refused: the strict reader's error text.
      {R"({"folder":"f","items":[{"id":"a","is_read":null}]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","sort_key":1.5}]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","sort_key":1e2}]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","sort_key":-0.0}]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","sort_key":9223372036854775808}]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","sort_key":"1"}]})", Refused},
      {R"({"folder":"f","items":[{"subject":"x"}]})", Refused},
      {R"({"folder":"f","items":[{"id":null}]})", Refused},
      {R"({"folder":"f","items":[{"id":1}]})", Refused},
      {R"({"items":[]})", Refused},
      {R"({"folder":null,"items":[]})", Refused},
      {R"({"folder":"f"})", Refused},
      {R"({"folder":"f","items":{}})", Refused},
      {R"({"folder":"f","items":[1]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","from":[]}]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","from":{"name":1}}]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","flagged":"yes"}]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","subject":true}]})", Refused},
      {R"({"folder":"f","folder":"g","items":[]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","id":"b"}]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","x":1,"x":2}]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","from":{"name":"x","name":"y"}}]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","x":[{"deep":{"k":1,"k":2}}]}]})", Refused},
      {R"({"folder":"f","items":[],"o":{"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
       R"("k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k1":18}})",
       Refused},
      {R"({"folder":"f","items":[]} x)", Refused},
      {R"({"folder":"f","items":[{"id":"a"},]})", Refused},
      {R"({"folder":"f","items":[{"id":"a","x":1e400}]})", Refused},
      {R"({"folder":"\udc00","items":[]})", Refused},
      {R"({"folder":"\ud800","items":[]})", Refused},
      {R"({"folder":"\ud800\u0041","items":[]})", Refused},
      {"{\"folder\":\"\xed\xa0\x80\",\"items\":[]}", Refused},
      {"{\"folder\":\"\xc3\",\"items\":[]}", Refused},
      {"{\"folder\":\"a\x01\",\"items\":[]}", Refused},
      {"", Refused},
      {R"([1])", Refused},
      {R"("page")", Refused},
  };
  for (const auto& c : cases) {
    // An empty result from the quick reader carries no error text. It only means that the strict
    // reader has to decide, so a valid text may end up here too.
    const auto quick = read_plain_upsert_list(c.text);
    const auto strict = read_upsert_list_payload_strict(c.text);
    const auto both = read_upsert_list_payload(c.text);
    switch (c.want) {
      case Quick:
        // These checks are ASSERTs because the comparison below dereferences both results. A
        // failed one ends the whole test, so the later cases do not run.
        ASSERT_TRUE(quick.has_value()) << c.text;
        ASSERT_TRUE(strict.ok()) << c.text << " -> " << strict.error().message;
        EXPECT_TRUE(same_page(*quick, *strict)) << c.text;
        break;
      case StrictOnly:
        EXPECT_FALSE(quick.has_value()) << c.text;
        EXPECT_TRUE(strict.ok()) << c.text << " -> " << strict.error().message;
        break;
      case Refused:
        // A page from the quick reader here would be worse than a slow path: the combined reader
        // could accept a text that the strict one refuses.
        EXPECT_FALSE(quick.has_value()) << c.text;
        EXPECT_FALSE(strict.ok()) << c.text;
        break;
    }
    // Whatever group the case is in, the combined reader must be indistinguishable from the strict
    // one: same verdict, same page, or same error message and kind. The verdicts are asserted
    // first because the branches below read the page or the error of both.
    ASSERT_EQ(both.ok(), strict.ok()) << c.text;
    if (both.ok()) {
      EXPECT_TRUE(same_page(*both, *strict)) << c.text;
    } else {
      EXPECT_EQ(both.error().message, strict.error().message) << c.text;
      EXPECT_EQ(both.error().kind, strict.error().kind) << c.text;
    }
  }
}

// The reader keeps its parser between pages of one thread (and uses a fresh one past 2 MiB):
// pages of every size, a refused text between them, each read as the strict reader reads it.
TEST(MailPageReader, PagesOfAnySizeInTurn) {
  // Builds rows m0, m1 and so on, with sort_key equal to the row number and a preview of the given
  // length, so the text size is roughly rows times preview.
  auto page_of = [](int rows, size_t preview) {
    std::string text = R"({"folder":"f","items":[)";
    for (int i = 0; i < rows; ++i)
      text += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + R"(","preview":")" +
              std::string(preview, 'p') + R"(","sort_key":)" + std::to_string(i) + "}";
    return text + "]}";
  };
  // The order is the point of the test: past the size bound, then smaller and smaller, then a
  // refused text, then a tiny page and the big one again. State left in the kept parser by one
  // text would show in the next.
  const std::vector<std::string> texts = {page_of(3000, 1000), page_of(1000, 400), page_of(2, 5),
                                          R"({"folder":"f","items":[{"id":"a","id":"b"}]})", page_of(1, 1),
                                          page_of(3000, 1000)};
  // Guards the premise that the first page goes past the bound: its previews alone are 3000 * 1000
  // = 3,000,000 bytes against 2,097,152. If the page were made smaller, the fresh-parser path
  // would no longer be tested.
  ASSERT_GT(texts[0].size(), size_t{2} << 20);
  for (const auto& text : texts) {
    const auto quick = read_plain_upsert_list(text);
    const auto strict = read_upsert_list_payload_strict(text);
    // Equal verdicts can be demanded here because none of these texts is of the kind that only the
    // strict reader accepts. The messages show just the first 100 characters, as the texts run to
    // megabytes.
    ASSERT_EQ(quick.has_value(), strict.ok()) << text.substr(0, 100);
    if (quick) {
      EXPECT_TRUE(same_page(*quick, *strict)) << text.substr(0, 100);
    }
  }
}

// Checks the quick reader against written-out values instead of against the strict reader, so a
// mistake that both share would still show. The first item fills every field and the second almost
// none.
TEST(MailPageReader, ReadsEveryFieldOfAPage) {
  const auto page = read_plain_upsert_list(
      R"({"folder":"inbox","items":[{"id":"m1","account_id":"acc2","conversation_id":"c1","subject":"S",)"
      R"("from":{"name":"Ann","email":"ann@example.org"},"preview":"P","ts":"2026","is_read":true,"flagged":true,)"
      R"("has_attachments":true,"sort_key":42},{"id":"m2","from":{"email":"e"}}]})");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->folder, "inbox");
  ASSERT_EQ(page->items.size(), 2u);
  const ListItemIn& a = page->items[0];
  EXPECT_EQ(a.id, "m1");
  EXPECT_EQ(a.account_id, std::optional<std::string>("acc2"));
  EXPECT_EQ(a.conversation_id, std::optional<std::string>("c1"));
  EXPECT_EQ(a.subject, std::optional<std::string>("S"));
  ASSERT_TRUE(a.from.has_value());
  EXPECT_EQ(a.from->name, std::optional<std::string>("Ann"));
  EXPECT_EQ(a.from->email, std::optional<std::string>("ann@example.org"));
  EXPECT_EQ(a.preview, std::optional<std::string>("P"));
  EXPECT_EQ(a.ts, std::optional<std::string>("2026"));
  // The flags are given as true because false is also their value when absent, and a skipped field
  // would go unnoticed.
  EXPECT_TRUE(a.is_read && a.flagged && a.has_attachments);
  EXPECT_EQ(a.sort_key, std::optional<int64_t>(42));
  const ListItemIn& b = page->items[1];
  // For the optional fields this tests presence, not value: a sort_key of 0 or an empty subject
  // would fail here as well.
  EXPECT_FALSE(b.account_id || b.conversation_id || b.subject || b.preview || b.ts || b.sort_key);
  EXPECT_FALSE(b.is_read || b.flagged || b.has_attachments);
  // The address exists because the object was given, even though its name was not.
  ASSERT_TRUE(b.from.has_value());
  EXPECT_FALSE(b.from->name);
  EXPECT_EQ(b.from->email, std::optional<std::string>("e"));
}

}  // namespace
}  // namespace mvx::mail
