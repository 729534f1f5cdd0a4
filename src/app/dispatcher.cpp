#include "app/dispatcher.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <source_location>

#include <fmt/format.h>

#include "app/panic_log.h"
#include "platform/runtime/executor.h"

namespace mvx::app {

void CommandRegistry::add(std::string_view name, Handler handler) {
  const CommandInfo* info = find_command(name);
  if (!info) {
    std::cerr << "command registry: `" << name << "` is not in the command table\n";
    std::abort();
  }
  m_handlers[info->name] = std::move(handler);
}

const Handler* CommandRegistry::find(std::string_view name) const {
  auto it = m_handlers.find(name);
  return it == m_handlers.end() ? nullptr : &it->second;
}

Error not_built_error(const CommandInfo& info) {
  return make_error(fmt::format("команда {} пока не реализована (подсистема {} ещё не собрана)",
                                info.name, info.subsystem));
}

std::string not_found_error(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

namespace {

// Asynchronous commands that take nothing from the call: their task keeps only the answer
// channel, and the rest of the call is released at once.
bool takes_nothing(std::string_view name) {
  return name == "check_desktop_update" || name == "passcode_get" || name == "passcode_clear" ||
         name == "store_owned";
}

bool caller_allowed(const AppHandle& app, const shell::Call& call) {
  return call.window_label == "main" && call.main_frame && call.origin == app.shell().app_origin();
}

// Runs the handler and answers the call; an escaped exception is recorded like a panic and
// answered with an error, so the call still gets its one answer.
void run_and_answer(AppHandle& app, const CommandInfo& info, const shell::Call& call, const Context& ctx) {
  const bool raw = call.raw_body.has_value();
  json::Args args(info.name, raw ? nullptr : &call.args, raw);
  Result<Json> result = not_built_error(info);
  try {
    if (const Handler* h = app.commands().find(info.name)) {
      Invocation inv{call, args, app, ctx};
      result = (*h)(inv);
    }
  } catch (const PanicError& p) {
    result = make_error(fmt::format("panic in command {}: {}", info.name, p.what()));
  } catch (...) {
    // Anything else that escapes a handler is a broken invariant: record it like a panic.
    auto payload = std::current_exception();
    report_panic(std::source_location::current(), payload);
    result = make_error(fmt::format("panic in command {}: {}", info.name, panic_payload_text(payload)));
  }
  if (result.ok()) {
    call.reply->resolve(std::move(result).value());
  } else {
    call.reply->reject(std::move(result).error().message);
  }
}

}  // namespace

bool command_dispatcher(AppHandle& app, shell::Call call) {
  const CommandInfo* info = find_command(call.command);
  if (!info || !caller_allowed(app, call)) return false;
  if (info->mode == CommandMode::Sync) {
    run_and_answer(app, *info, call, Context::background());
    return true;
  }
  if (takes_nothing(info->name)) {
    call.args = Json();
    call.raw_body.reset();
    call.headers.clear();
  }
  auto owned = std::make_shared<shell::Call>(std::move(call));
  AppHandle* handle = &app;
  rt::Executor::async_pool().post([handle, info, owned] {
    Context ctx = Context::background();
    run_and_answer(*handle, *info, *owned, ctx);
  });
  return true;
}

}  // namespace mvx::app
