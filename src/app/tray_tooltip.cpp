/*
 * Builds the tooltip text from the unread count and hands it to the shell, whose refusal becomes
 * this call's error.
 */
#include "app/tray_tooltip.h"

#include <fmt/format.h>

#include "app/app_handle.h"

namespace mvx::app {

std::string tray_tooltip_text(uint32_t unread) {
  if (unread == 0) return std::string(kTrayTooltip);
  // 21 and 101 take the singular; 11 and 111 do not.
  const bool singular = unread % 10 == 1 && unread % 100 != 11;
  return fmt::format("{} \u2014 {} непрочитанн{}", kTrayTooltip, unread, singular ? "ое" : "ых");
}

Status set_tray_tooltip(AppHandle& app, uint32_t unread) {
  auto set = app.shell().set_tray_tooltip(kTrayId, tray_tooltip_text(unread));
  if (!set) return std::move(set).error();
  return ok_status();
}

}  // namespace mvx::app
