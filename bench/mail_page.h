// The list page of the mail benchmarks: `count` rows with ids m<first>... in folder f<folder>,
// as the UI's walker sends them ("itemsJson" of mail_cache_upsert_list_v2).
#pragma once

#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace mvx::benchutil {

inline std::string mail_page_json(int folder, int first, int count, bool flip_read = false) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = first; i < first + count; ++i) {
    items.push_back({{"id", fmt::format("m{}", i)},
                     {"subject", fmt::format("Subject {}", i)},
                     {"from", {{"name", "Sender"}, {"email", "sender@example.org"}}},
                     {"preview", "A short preview of the message body"},
                     {"ts", "2026-01-01T10:00:00Z"},
                     {"conversation_id", fmt::format("c{}", i / 10)},
                     {"sort_key", i},
                     {"is_read", (i % 3 == 0) != flip_read}});
  }
  return nlohmann::json{{"folder", fmt::format("f{}", folder)}, {"items", items}}.dump();
}

}  // namespace mvx::benchutil
