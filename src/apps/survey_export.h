// Survey results as an Excel workbook, in two steps so that the UI sees the server's answer
// before anything touches the disk:
//
//   auto f = MVX_TRY(surveyexport::fetch(ctx, state, 42, "?period=q1"));  // {status 200, id 7, ...}
//   auto path = MVX_TRY(surveyexport::save(app, 7, "Итоги Q1"));          // ".../Итоги Q1.xlsx"
//   surveyexport::forget(7);                                              // or let it expire
//
// fetch downloads "{learning base}/admin/surveys/{id}/export.xlsx{query}" with the bearer
// token (180 s in all, redirects not followed) and, for a 200 whose body is a ZIP file of at
// most 128 MiB, holds the workbook in memory under a fresh export id. Any other status is an
// answer, not an error: its "retry-after" and up to 64 KiB of its body go back to the UI.
// save writes the held workbook into Downloads under a cleaned ".xlsx" name, and only for the
// account that fetched it.
//
// One workbook is held at a time (HELD), for at most 120 s: every fetch empties the slot
// first, a save with its id takes it out (success or not), a drop or the expiry forgets it.
// The expiry of an export only ever forgets that export's id. The slot's lock is never held
// across a network wait or a file write.
//
// Threads: fetch blocks on the network and save on the file system; call them from a task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
class AppHandle;
class CommandRegistry;
}  // namespace mvx::app

namespace mvx::apps::surveyexport {

inline constexpr uint64_t kMaxWorkbookBytes = 134217728;  // 128 MiB
inline constexpr uint64_t kMaxErrorBodyBytes = 65536;
inline constexpr size_t kMaxQueryBytes = 201;
inline constexpr size_t kMaxNameBytes = 175;

inline constexpr std::string_view kBadParams = "survey_export_fetch: негодные параметры";
inline constexpr std::string_view kTooLarge = "выгрузка слишком большая";
inline constexpr std::string_view kNotExcel = "сервер прислал не файл Excel";
inline constexpr std::string_view kNoExport = "нет скачанной выгрузки с таким номером";
inline constexpr std::string_view kAccountChanged = "аккаунт сменился — файл не сохранён";

// NEXT_ID: the id of the next export held; 0 never names one.
inline std::atomic<uint64_t> NEXT_ID{1};

// The answer of survey_export_fetch (keys always present, in this order).
struct Fetched {
  long status = 0;
  uint64_t id = 0;
  std::optional<std::string> content_disposition;
  std::optional<std::string> retry_after;
  std::optional<std::string> body;
  nlohmann::ordered_json to_json() const;
};

struct FetchOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};
  std::chrono::milliseconds hold{std::chrono::seconds(120)};
  uint64_t max_workbook_bytes = kMaxWorkbookBytes;
};

// Empty, or "?" and 1 to 200 of [a-z0-9&=_-], without "confirm_close".
bool export_query_ok(std::string_view query);
// The first value of the header (names without regard to case) when every byte is a tab or
// visible ASCII or a space; nothing otherwise.
std::optional<std::string> header_text(const http::Headers& headers, std::string_view name);
// The name to save under, always ending in ".xlsx" (see the .cpp for the steps).
std::string safe_xlsx_name(std::string_view wanted);

Result<Fetched> fetch(const Context& ctx, app::AppState& state, int64_t survey_id, std::string_view query,
                      const FetchOptions& options = {});
// The full path of the written file.
Result<std::string> save(const app::AppHandle& app, app::AppState& state, uint64_t id, std::string_view name);
// Empties the slot when it holds the export `id`.
void forget(uint64_t id);
// The id of the export held now, or 0 (for tests and diagnostics).
uint64_t held_id();

void register_survey_commands(app::CommandRegistry& registry);

}  // namespace mvx::apps::surveyexport
