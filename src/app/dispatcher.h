// The command dispatcher: routes each call of the UI to its handler.
//
// Only calls from the window labelled "main", from its top frame and from the embedded UI's
// own origin reach a handler; anything else, like a name that is not in the table, is left
// unanswered and the shell answers it with its own not-found error. A synchronous command
// runs at once on the calling (UI) thread; an asynchronous one runs as its own task and
// answers when it ends. Every call whose name is in the table is answered exactly once.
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

class CommandRegistry {
 public:
  // Registers the handler of a command of the table; a name outside the table is a
  // programming error and aborts.
  void add(std::string_view name, Handler handler);
  const Handler* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

 private:
  std::unordered_map<std::string_view, Handler> m_handlers;  // keys point into the table
};

// The error of a command whose subsystem is not built yet.
Error not_built_error(const CommandInfo& info);

// Routes one call. True when the name is in the table and the caller is allowed (the call is
// then answered, now or later); false otherwise (the call has not been answered).
bool command_dispatcher(AppHandle& app, shell::Call call);

// The shell's answer for a call the dispatcher did not take.
std::string not_found_error(std::string_view command);

}  // namespace mvx::app
