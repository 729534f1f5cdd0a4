// The JSON records that the mail cache commands read from the UI and write back.
//
//   auto page = MVX_TRY(read_upsert_list_payload(items_json));
//   return to_json(UpsertListOut{.saved = true, .reason = UpsertReason::Ok});
//
// Payloads are read strictly: the text must be one JSON value; a repeated key anywhere is
// refused (the JSON library would silently keep the last one); a required key that is
// missing, a value of the wrong type (null where a boolean or integer is required), a number
// with a fraction or outside the signed 64-bit range where an integer is required are refused
// with a text naming the record, the key and the problem. ListItemIn and AddrIn ignore keys
// they do not know (the UI passes the backend's rows as they come); RowPatch and
// FolderSyncPatch refuse them. Answers use snake_case keys in the order listed here, with
// null for an absent value, except `account_id`, which is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.h"

namespace mvx::mail {

using Json = nlohmann::ordered_json;

// Parses one JSON value, refusing repeated keys in any object.
Result<Json> parse_strict(std::string_view text);

// ---- payloads ----

struct AddrIn {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

struct ListItemIn {
  std::string id;
  std::optional<std::string> account_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> subject;
  std::optional<AddrIn> from;
  std::optional<std::string> preview;
  std::optional<std::string> ts;
  bool is_read = false;
  bool flagged = false;
  bool has_attachments = false;
  std::optional<int64_t> sort_key;
};

struct UpsertListPayload {
  std::string folder;
  std::vector<ListItemIn> items;
};

struct RowPatch {
  enum class Kind { Read, Flagged, Hide, Unhide, Move };
  Kind kind = Kind::Read;
  bool value = false;      // Read, Flagged
  std::string folder;      // Move
};

struct FolderSyncPatch {
  std::optional<int64_t> walked;
  std::optional<int64_t> walked_at_least;
  std::optional<int64_t> total;
  std::optional<bool> complete;
  std::optional<bool> reopen;
  std::optional<int64_t> started_at;
};

// A page that is plain JSON of the right shape is read by the quick reader
// (mail_page_reader.h); any other text by the strict one, which words the errors.
Result<UpsertListPayload> read_upsert_list_payload(std::string_view text);
// The strict reader alone: the same records and every error text.
Result<UpsertListPayload> read_upsert_list_payload_strict(std::string_view text);
Result<RowPatch> read_row_patch(std::string_view text);
Result<FolderSyncPatch> read_folder_sync_patch(std::string_view text);
// A JSON array of strings (the message ids of a patch or a removal).
Result<std::vector<std::string>> read_id_list(std::string_view text);

// ---- answers ----

enum class UpsertReason { Ok, Empty, Stale, Removed, Off };
std::string_view reason_text(UpsertReason r);

struct UpsertListOut {
  bool saved = false;
  UpsertReason reason = UpsertReason::Stale;
  std::optional<int64_t> prev_max_ord;
  bool prev_known = false;
  bool moved = false;
};

// The answer of an upsert that wrote nothing.
inline UpsertListOut not_saved(UpsertReason reason) {
  UpsertListOut out;
  out.reason = reason;
  return out;
}

enum class SettleOutcome { Kept, Dropped, Absent, Stale };
std::string_view settle_text(SettleOutcome o);   // "kept", ...
std::string_view settle_name(SettleOutcome o);   // "Kept", ... (in error texts)

struct AddrOut {
  std::string name;
  std::string email;
};

// One row as the lists, the feed and the threads answer it; which keys are written depends on
// the record (to_list_item, to_feed_row, to_thread_item).
struct MailRowOut {
  std::string id;
  std::optional<std::string> folder;
  std::optional<std::string> subject;
  AddrOut from;
  std::optional<std::string> preview;
  std::optional<std::string> ts;
  bool is_read = false;
  bool has_attachments = false;
  bool flagged = false;
  std::optional<std::string> account_id;
  std::optional<std::string> conversation_id;
  std::optional<int64_t> sort_key;
};

struct PatchRowsOut {
  bool applied = false;
  int64_t affected = 0;
  std::string folder = "*";
};

struct EraseFolderOut {
  bool applied = false;
  int64_t erased = 0;
  int64_t kept_fresh = 0;
};

struct FolderSyncOut {
  int64_t walked = 0;
  std::optional<int64_t> total;
  bool complete = false;
  bool covered = false;
  bool has_rows = false;
  std::optional<int64_t> min_ord;
};

struct BodyCandidate {
  std::string id;
  std::optional<int64_t> sort_key;
  std::optional<int64_t> known_bytes;
};

struct AttCandidate {
  std::string id;
  std::optional<int64_t> sort_key;
  std::vector<int64_t> cached;
  std::string atts;
};

struct PrefetchCandidates {
  std::vector<BodyCandidate> bodies;
  std::vector<AttCandidate> atts;
  int64_t att_window = 0;
  bool att_end = false;
};

Json to_json(const UpsertListOut& o);
Json to_json(SettleOutcome o);
Json to_json(const AddrOut& a);
Json to_list_item(const MailRowOut& r);
Json to_feed_row(const MailRowOut& r);
Json to_thread_item(const MailRowOut& r);
Json feed_window_json(bool ok, const std::vector<MailRowOut>& rows);
Json to_json(const PatchRowsOut& o);
Json to_json(const EraseFolderOut& o);
Json to_json(const FolderSyncOut& o);
Json to_json(const PrefetchCandidates& o);

}  // namespace mvx::mail
