// The quick reader of a list page (`itemsJson` of the upsert commands): simdjson's parser,
// read straight into the page's records without a JSON tree.
//
//   if (auto page = read_plain_upsert_list(text)) return std::move(*page);
//   // else: the strict reader (read_upsert_list_payload) decides and words the error
//
// It answers only for a page that the strict reader accepts, and then with the same records:
// valid JSON, no key repeated in any object, every known key of the right type. Anything
// else (a parse error, a repeated key, a missing or mistyped field, a sort key that is not a
// signed 64-bit integer, nesting deeper than the parser's limit) answers nullopt, and the
// strict reader, which alone words the errors, reads the text again.
#pragma once

#include <optional>
#include <string_view>

#include "mail/mail_records.h"

namespace mvx::mail {

std::optional<UpsertListPayload> read_plain_upsert_list(std::string_view text);

// Frees the buffers of the parser kept between pages (the next page allocates them again).
void release_kept_page_parser();

}  // namespace mvx::mail
