// Push rules of the signed-in user (the "global" scope): read the whole rule set or one rule,
// add or replace user rules (placed with before/after), enable or disable rules, change
// their actions and delete them. Actions and conditions stay JSON here; PushRuleEvaluator
// (push_evaluator.h) evaluates a rule set locally.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/client.h"

namespace mvx::matrix {

// In the order the server evaluates them.
enum class PushRuleKind { Override, Content, Room, Sender, Underride };
std::string_view push_rule_kind_name(PushRuleKind k);
std::optional<PushRuleKind> parse_push_rule_kind(std::string_view name);

struct PushRule {
  PushRuleKind kind = PushRuleKind::Override;
  std::string rule_id{};    // ".m.rule.*" for server-default rules
  bool is_default = false;
  bool enabled = true;
  Json actions = Json::array();
  Json conditions = Json::array();    // override and underride rules
  std::optional<std::string> pattern{}; // content rules
};

struct PushRuleset {
  std::vector<PushRule> rules{};  // by kind in evaluation order, then in the server's order
  const PushRule* find(PushRuleKind kind, std::string_view rule_id) const;
  std::vector<const PushRule*> of_kind(PushRuleKind kind) const;
};

// GET /pushrules/: the global rule set.
Result<PushRuleset> get_push_rules(const Context& ctx, Client& client);
// The "global" object of a /pushrules/ answer (or the answer itself when it has none).
Result<PushRuleset> parse_push_rules(const Json& body);

// GET /pushrules/global/{kind}/{rule_id}
Result<PushRule> get_push_rule(const Context& ctx, Client& client, PushRuleKind kind, std::string_view rule_id);
Result<PushRule> parse_push_rule(PushRuleKind kind, const Json& body);

struct NewPushRule {
  PushRuleKind kind = PushRuleKind::Override;
  std::string rule_id{};                 // must not start with '.'; for room and sender rules: the room / user id
  Json actions = Json::array();
  std::optional<Json> conditions{};      // override and underride rules
  std::optional<std::string> pattern{};  // content rules
  std::optional<std::string> before{};   // place it before this user rule of the same kind
  std::optional<std::string> after{};    // ... or after this one
};

// PUT /pushrules/global/{kind}/{rule_id}?before=&after=
Status put_push_rule(const Context& ctx, Client& client, const NewPushRule& rule);
Status set_push_rule_enabled(const Context& ctx, Client& client, PushRuleKind kind, std::string_view rule_id,
                             bool enabled);
Status set_push_rule_actions(const Context& ctx, Client& client, PushRuleKind kind, std::string_view rule_id,
                             const Json& actions);
Status delete_push_rule(const Context& ctx, Client& client, PushRuleKind kind, std::string_view rule_id);

}  // namespace mvx::matrix
