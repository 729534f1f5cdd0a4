// The command dispatcher: routes each call of the UI to its handler.
//
// Only calls from the window labelled "main", from its top frame and from the embedded UI's
// own origin reach a handler; anything else, like a name that is not in the table, is left
// unanswered and the shell answers it with its own not-found error. A synchronous command
// runs at once on the calling (UI) thread; an asynchronous one runs as its own task and
// answers when it ends. Every call whose name is in the table is answered exactly once.
//
// A handler answers with a JSON value; a few commands with large answers answer instead with
// JSON text they wrote themselves (registered with add_text), which the shell passes to the
// page as it is:
//   registry.add("ping", cmd_ping);                 // Result<Json>
//   registry.add_text("list_rooms", cmd_list_rooms);  // Result<shell::JsonText>
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "platform/json/args.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "platform/shell/call.h"

namespace mvx::app {

using Json = nlohmann::ordered_json;

// What a handler receives: the call (for raw bodies and headers), its arguments, the
// application and a context (the task's own for asynchronous commands).
struct Invocation {
  const shell::Call& call;
  const json::Args& args;
  AppHandle& app;
  const Context& ctx;
};

using Handler = std::function<Result<Json>(Invocation&)>;
// A handler whose answer is JSON text it wrote itself: one valid JSON value in UTF-8, the same
// bytes the value it stands for would be written as.
using TextHandler = std::function<Result<shell::JsonText>(Invocation&)>;

class CommandRegistry {
 public:
  // What the dispatcher runs: either kind of handler, its answer as it goes to the shell.
  using Runner = std::function<Result<shell::ReplyBody>(Invocation&)>;

  // Registers the handler of a command of the table; a name outside the table is a
  // programming error and aborts.
  void add(std::string_view name, Handler handler);
  void add_text(std::string_view name, TextHandler handler);
  const Runner* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

 private:
  void add_runner(std::string_view name, Runner runner);
  std::unordered_map<std::string_view, Runner> m_handlers;  // keys point into the table
};

// The error of a command whose subsystem is not built yet.
Error not_built_error(const CommandInfo& info);

// Routes one call. True when the name is in the table and the caller is allowed (the call is
// then answered, now or later); false otherwise (the call has not been answered).
bool command_dispatcher(AppHandle& app, shell::Call call);

// Runs the command of a call that command_dispatcher would take, on the calling thread, and
// answers the call: what the task of an asynchronous command does. Benchmarks use it to time
// a command's whole answer without the async pool.
void answer_call(AppHandle& app, const CommandInfo& info, const shell::Call& call, const Context& ctx);

// The shell's answer for a call the dispatcher did not take.
std::string not_found_error(std::string_view command);

}  // namespace mvx::app
