/*
 * Reads and edits the user's push rules, turning JSON answers into PushRule values and edits into
 * HTTP requests. Reads pass through parse_push_rule, either once for a single rule or once per
 * list item by way of parse_push_rules. Calls that name a rule check its id first and then build
 * the path with rule_path, so a rejected argument costs no request. Nothing is cached between
 * calls: a PushRuleset fetched earlier does not change after an edit and has to be fetched again.
 */
#include "platform/matrix/push_rules.h"

#include <fmt/format.h>

#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

using detail::v3;

namespace {

// parse_push_rules walks this array, so its order becomes the order of PushRuleset::rules. A kind
// left out here would be neither parsed from an answer nor recognised by parse_push_rule_kind.
constexpr PushRuleKind kKinds[] = {PushRuleKind::Override, PushRuleKind::Content, PushRuleKind::Room,
                                   PushRuleKind::Sender, PushRuleKind::Underride};

std::vector<std::string> rule_path(PushRuleKind kind, std::string_view rule_id,
                                   std::optional<std::string> attribute = std::nullopt) {
  std::vector<std::string> path = v3({"pushrules", "global", std::string(push_rule_kind_name(kind)),
                                      std::string(rule_id)});
  // The attribute goes last, after the rule id: kind Room with id "!a:b" and "enabled" ends in
  // room, !a:b, enabled.
  if (attribute) path.push_back(std::move(*attribute));
  return path;
}

// An empty id would leave the path ending in an empty segment that names no rule, so callers run
// this before rule_path.
Status check_rule_id(std::string_view rule_id) {
  if (rule_id.empty()) return Error(ErrorKind::Generic, "matrix client: empty push rule id");
  return ok_status();
}

}  // namespace

std::string_view push_rule_kind_name(PushRuleKind k) {
  switch (k) {
    case PushRuleKind::Override: return "override";
    case PushRuleKind::Content: return "content";
    case PushRuleKind::Room: return "room";
    case PushRuleKind::Sender: return "sender";
    case PushRuleKind::Underride: return "underride";
  }
  // Reached only by a value outside the enumerators, such as a bad cast.
  return "override";
}

std::optional<PushRuleKind> parse_push_rule_kind(std::string_view name) {
  for (PushRuleKind k : kKinds)
    if (push_rule_kind_name(k) == name) return k;
  return std::nullopt;
}

// The pointer refers into `rules`, so it dangles once the vector reallocates or the set is
// destroyed. The same id under another kind is not a match.
const PushRule* PushRuleset::find(PushRuleKind kind, std::string_view rule_id) const {
  for (const auto& r : rules)
    if (r.kind == kind && r.rule_id == rule_id) return &r;
  return nullptr;
}

std::vector<const PushRule*> PushRuleset::of_kind(PushRuleKind kind) const {
  std::vector<const PushRule*> out;
  for (const auto& r : rules)
    if (r.kind == kind) out.push_back(&r);
  return out;
}

// Only rule_id is required. Absent actions or conditions keep the empty arrays of PushRule, and a
// rule without "enabled" counts as enabled.
Result<PushRule> parse_push_rule(PushRuleKind kind, const Json& body) {
  PushRule out;
  out.kind = kind;
  out.rule_id = MVX_TRY(require_string(body, "rule_id", "push rule"));
  out.is_default = bool_member(body, "default").value_or(false);
  out.enabled = bool_member(body, "enabled").value_or(true);
  if (const Json* actions = array_member(body, "actions")) out.actions = *actions;
  if (const Json* conditions = array_member(body, "conditions")) out.conditions = *conditions;
  out.pattern = string_member(body, "pattern");
  return out;
}

Result<PushRuleset> parse_push_rules(const Json& body) {
  if (!body.is_object()) return Error(ErrorKind::Parse, "push rules: the answer is not an object");
  const Json* global = object_member(body, "global");
  const Json& scope = global ? *global : body;
  PushRuleset out;
  for (PushRuleKind kind : kKinds) {
    const Json* list = array_member(scope, push_rule_kind_name(kind));
    // A kind without a list adds nothing, so an empty object parses to an empty rule set and not
    // to an error.
    if (list == nullptr) continue;
    for (const Json& item : *list) {
      auto rule = parse_push_rule(kind, item);
      if (rule) out.rules.push_back(std::move(rule).value());  // a malformed rule hides no other
    }
  }
  return out;
}

Result<PushRuleset> get_push_rules(const Context& ctx, Client& client) {
  // The trailing '/' is part of the endpoint: "/pushrules/".
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"pushrules", ""})));
  return parse_push_rules(answer);
}

Result<PushRule> get_push_rule(const Context& ctx, Client& client, PushRuleKind kind, std::string_view rule_id) {
  MVX_TRY(check_rule_id(rule_id));
  Json answer = MVX_TRY(client.request(ctx, "GET", rule_path(kind, rule_id)));
  return parse_push_rule(kind, answer);
}

Status put_push_rule(const Context& ctx, Client& client, const NewPushRule& rule) {
  MVX_TRY(check_rule_id(rule.rule_id));
  // Only creation refuses the leading dot. The enable and actions calls accept such ids, so
  // server-default rules can still be switched off or given other actions.
  if (rule.rule_id.starts_with('.'))
    return Error(ErrorKind::Generic, "matrix client: rule ids starting with '.' belong to the server");
  if (!rule.actions.is_array()) return Error(ErrorKind::Generic, "matrix client: push rule actions must be an array");
  if (rule.kind == PushRuleKind::Content && !rule.pattern)
    return Error(ErrorKind::Generic, "matrix client: a content rule needs a pattern");
  Json body = {{"actions", rule.actions}};
  // Conditions are sent for whichever kind the caller set them on; only the pattern of a content
  // rule is checked here.
  if (rule.conditions) body["conditions"] = *rule.conditions;
  if (rule.pattern) body["pattern"] = *rule.pattern;
  Query query;
  if (rule.before) query.emplace_back("before", *rule.before);
  if (rule.after) query.emplace_back("after", *rule.after);
  MVX_TRY(client.request(ctx, "PUT", rule_path(rule.kind, rule.rule_id), query, std::move(body)));
  return ok_status();
}

Status set_push_rule_enabled(const Context& ctx, Client& client, PushRuleKind kind, std::string_view rule_id,
                             bool enabled) {
  MVX_TRY(check_rule_id(rule_id));
  MVX_TRY(client.request(ctx, "PUT", rule_path(kind, rule_id, "enabled"), {}, Json{{"enabled", enabled}}));
  return ok_status();
}

Status set_push_rule_actions(const Context& ctx, Client& client, PushRuleKind kind, std::string_view rule_id,
                             const Json& actions) {
  MVX_TRY(check_rule_id(rule_id));
  if (!actions.is_array()) return Error(ErrorKind::Generic, "matrix client: push rule actions must be an array");
  // Sends the whole list, not a change to it, so actions to be kept must be included. An empty
  // array passes the check.
  MVX_TRY(client.request(ctx, "PUT", rule_path(kind, rule_id, "actions"), {}, Json{{"actions", actions}}));
  return ok_status();
}

Status delete_push_rule(const Context& ctx, Client& client, PushRuleKind kind, std::string_view rule_id) {
  MVX_TRY(check_rule_id(rule_id));
  MVX_TRY(client.request(ctx, "DELETE", rule_path(kind, rule_id)));
  return ok_status();
}

}  // namespace mvx::matrix
