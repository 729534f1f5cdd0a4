// The strict readers of the payloads and the key order of the answers.
#include <gtest/gtest.h>

#include "mail/mail_records.h"

namespace mvx::mail {
namespace {

// Unknown keys are ignored at each of the three levels: `other` in the page, `extra` in the item
// and `x` in the address. The first item has only an id, which is the least an item may have.
TEST(MailRecords, ListPayloadAcceptsAndDefaults) {
  auto p = read_upsert_list_payload(R"({"folder":"inbox","items":[{"id":"m1"},
      {"id":"m2","account_id":"","subject":null,"from":{"name":"Ann","x":1},"is_read":true,"sort_key":-5,"extra":[1]}],
      "other":1})");
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->folder, "inbox");
  ASSERT_EQ(p->items.size(), 2u);
  const auto& bare = p->items[0];
  EXPECT_FALSE(bare.subject || bare.from || bare.ts || bare.sort_key || bare.conversation_id);
  EXPECT_FALSE(bare.is_read || bare.flagged || bare.has_attachments);
  // An empty account_id stays a present, empty text. It is not folded into the absent value that a
  // missing key gives.
  EXPECT_EQ(p->items[1].account_id, std::optional<std::string>(""));
  EXPECT_EQ(p->items[1].from->name, std::optional<std::string>("Ann"));
  EXPECT_FALSE(p->items[1].from->email);
  EXPECT_EQ(p->items[1].sort_key, std::optional<int64_t>(-5));
  // The `items` key must be there, but its array may be empty.
  EXPECT_TRUE(read_upsert_list_payload(R"({"folder":"f","items":[]})").ok());
}

// Each case looks for only a fragment of the error, enough to show that the refusal came from the
// intended rule and not from another one.
TEST(MailRecords, RefusedPayloads) {
  struct Case {
    const char* text;
    const char* needle;  // part of the error text
  };
  // Several duplicates come after a nested value: a second `id` follows the `from` object, and a
  // second `items` follows a complete array. The reader must still remember the outer object's
  // keys once the inner ones are closed.
  const Case cases[] = {
      {R"({"folder":"f","items":[{"id":"a","is_read":null}]})", "is_read"},
      {R"({"folder":"f","items":[{"id":"a","sort_key":1.5}]})", "sort_key"},
      {R"({"folder":"f","items":[{"id":"a","sort_key":9223372036854775808}]})", "sort_key"},
      {R"({"folder":"f","items":[{"subject":"x"}]})", "missing field `id`"},
      {R"({"items":[]})", "missing field `folder`"},
      {R"({"folder":"f"})", "missing field `items`"},
      {R"({"folder":"f","items":[{"id":"a","from":{"name":1}}]})", "struct AddrIn"},
      {R"({"folder":"f","folder":"g","items":[]})", "duplicate field `folder`"},
      {R"({"folder":"f","items":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"folder":"f","items":[{"id":"a","from":{"name":"x","name":"y"}}]})", "duplicate field `name`"},
      {R"({"folder":"f","items":[{"id":"a","from":{"name":"x"},"id":"b"}]})", "duplicate field `id`"},
      {R"({"folder":"f","items":[{"id":"a"},{"id":"b"}],"items":[]})", "duplicate field `items`"},
      {R"({"folder":"f","items":[]} x)", "parse error"},
      {R"([1])", "struct UpsertListPayload"},
  };
  for (const auto& c : cases) {
    auto p = read_upsert_list_payload(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_NE(p.error().message.find(c.needle), std::string::npos) << c.text << " -> " << p.error().message;
  }
  // The largest sort_key that is accepted, one below the 9223372036854775808 refused in the table.
  EXPECT_EQ(read_upsert_list_payload(R"({"folder":"f","items":[{"id":"a","sort_key":9223372036854775807}]})")
                ->items[0]
                .sort_key,
            std::optional<int64_t>(INT64_MAX));
}

// A patch is an object whose `kind` decides which other keys it must have: `value` for read,
// `folder` for move, nothing more for unhide.
TEST(MailRecords, RowPatchVariants) {
  auto read = read_row_patch(R"({"kind":"read","value":true})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->kind, RowPatch::Kind::Read);
  EXPECT_TRUE(read->value);
  auto move = read_row_patch(R"({"kind":"move","folder":""})");
  ASSERT_TRUE(move.ok());  // the command refuses the empty folder, not the reader
  EXPECT_EQ(move->kind, RowPatch::Kind::Move);
  EXPECT_TRUE(read_row_patch(R"({"kind":"unhide"})").ok());
  // Unlike list items, patches must fit their kind exactly. A key too many (hide with a value),
  // one too few (read without), a wrong type, an unknown or missing kind and a repeated key are
  // each refused.
  const char* refused[] = {
      R"({"kind":"hide","value":true})", R"({"kind":"read"})",         R"({"kind":"flagged","value":1})",
      R"({"kind":"drop"})",              R"({"value":true})",          R"({"kind":"move"})",
      R"({"kind":"read","value":true,"value":false})", R"({"kind":"move","folder":"a","x":1})",
  };
  for (const char* text : refused) EXPECT_FALSE(read_row_patch(text).ok()) << text;
  // The error names the variant, so the kind was recognised and it was the extra key that was
  // refused.
  EXPECT_NE(read_row_patch(R"({"kind":"hide","value":true})").error().message.find("struct variant RowPatch::Hide"),
            std::string::npos);
}

// Every field may be left out, so `{}` is a valid patch, and null reads as absent: `total` ends up
// without a value. Negative counts pass the reader, but an unknown key such as `pages` does not.
TEST(MailRecords, FolderSyncPatch) {
  auto p = read_folder_sync_patch(R"({"walked":-5,"total":null,"complete":true,"started_at":7})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->walked, std::optional<int64_t>(-5));
  EXPECT_FALSE(p->total);
  EXPECT_EQ(p->complete, std::optional<bool>(true));
  EXPECT_TRUE(read_folder_sync_patch("{}").ok());
  EXPECT_FALSE(read_folder_sync_patch(R"({"walked":1,"pages":2})").ok());
  EXPECT_FALSE(read_folder_sync_patch(R"({"walked":1,"walked":2})").ok());
  EXPECT_FALSE(read_folder_sync_patch(R"({"reopen":"yes"})").ok());
  EXPECT_TRUE(read_id_list(R"(["a","b"])").ok());
  // One element that is not a string refuses the whole list; the good ids are not kept.
  EXPECT_FALSE(read_id_list(R"(["a",1])").ok());
}

// The answers are compared as dumped text because that also fixes the order of the keys, which a
// comparison of parsed objects could miss.
TEST(MailRecords, AnswersKeepKeyOrderAndNulls) {
  EXPECT_EQ(to_json(UpsertListOut{.saved = true, .reason = UpsertReason::Ok, .prev_max_ord = 5, .prev_known = true, .moved = false}).dump(),
            R"({"saved":true,"reason":"ok","prev_max_ord":5,"prev_known":true,"moved":false})");
  // A default-made answer says not saved and stale, so a path that returns it untouched never
  // reports success.
  EXPECT_EQ(to_json(UpsertListOut{}).dump(),
            R"({"saved":false,"reason":"stale","prev_max_ord":null,"prev_known":false,"moved":false})");
  // The row is left mostly unset to show what each converter puts in place of missing values.
  MailRowOut row;
  row.id = "m1";
  row.ts = "2024";
  row.account_id = "";
  row.sort_key = 42;
  // In a list item, missing texts become empty strings and `from` is still an object, but a
  // missing conversation_id stays null. Neither the sort_key nor the account_id appears.
  EXPECT_EQ(to_list_item(row).dump(),
            R"({"id":"m1","subject":"","from":{"name":"","email":""},"preview":"","ts":"2024","is_read":false,)"
            R"("has_attachments":false,"flagged":false,"conversation_id":null})");
  // The same missing folder is answered differently: empty in a feed row, `inbox` in a thread
  // item. The feed row also carries the sort_key, 42 here, as received_at_ms.
  EXPECT_EQ(to_feed_row(row)["folder"], "");
  EXPECT_EQ(to_feed_row(row)["received_at_ms"], 42);
  EXPECT_EQ(to_thread_item(row)["folder"], "inbox");
  row.account_id = "acc";
  EXPECT_EQ(to_thread_item(row)["account_id"], "acc");
  // A window that is not ok answers no rows, even though one was passed in.
  EXPECT_EQ(feed_window_json(false, {row}).dump(), R"({"ok":false,"rows":[]})");
  EXPECT_EQ(to_json(PatchRowsOut{}).dump(), R"({"applied":false,"affected":0,"folder":"*"})");
  EXPECT_EQ(to_json(FolderSyncOut{}).dump(),
            R"({"walked":0,"total":null,"complete":false,"covered":false,"has_rows":false,"min_ord":null})");
  // The two names of an outcome differ in case: JSON carries `dropped` in lower case, while
  // settle_name gives the capitalised form.
  EXPECT_EQ(to_json(SettleOutcome::Dropped).dump(), R"("dropped")");
  EXPECT_EQ(settle_name(SettleOutcome::Absent), "Absent");
}

}  // namespace
}  // namespace mvx::mail
