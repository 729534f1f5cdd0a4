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

namespace {

// A handler's answer as it goes to the shell.
template <class T>
Result<shell::ReplyBody> body_of(Result<T> result) {
  if (!result.ok()) return std::move(result).error();
  return shell::ReplyBody(std::move(result).value());
}

}  // namespace

void CommandRegistry::add(std::string_view name, Handler handler) {
  add_runner(name, [h = std::move(handler)](Invocation& inv) { return body_of(h(inv)); });
}

void CommandRegistry::add_text(std::string_view name, TextHandler handler) {
  add_runner(name, [h = std::move(handler)](Invocation& inv) { return body_of(h(inv)); });
}

void CommandRegistry::add_runner(std::string_view name, Runner runner) {
  const CommandInfo* info = find_command(name);
  if (!info) {
    std::cerr << "command registry: `" << name << "` is not in the command table\n";
    std::abort();
  }
  m_handlers[info->name] = std::move(runner);
}

const CommandRegistry::Runner* CommandRegistry::find(std::string_view name) const {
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

}  // namespace

// An escaped exception is recorded like a panic and answered with an error, so the call still
// gets its one answer.
void answer_call(AppHandle& app, const CommandInfo& info, const shell::Call& call, const Context& ctx) {
  const bool raw = call.raw_body.has_value();
  json::Args args(info.name, raw ? nullptr : &call.args, raw);
  Result<shell::ReplyBody> result = not_built_error(info);
  try {
    if (const CommandRegistry::Runner* h = app.commands().find(info.name)) {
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
    call.reply->resolve_body(std::move(result).value());
  } else {
    call.reply->reject(std::move(result).error().message);
  }
}

bool command_dispatcher(AppHandle& app, shell::Call call) {
  const CommandInfo* info = find_command(call.command);
  if (!info || !caller_allowed(app, call)) return false;
  if (info->mode == CommandMode::Sync) {
    answer_call(app, *info, call, Context::background());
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
    answer_call(*handle, *info, *owned, ctx);
  });
  return true;
}

}  // namespace mvx::app
