/*
 * Turns JSON app records into registry entries and joins the configured catalogue with server
 * entries into the list that lookups run on. The merge drops built-ins without a contract note,
 * lets the remaining ones claim their ids, then puts the server entries that are left through
 * coercion and admission, in that order. A bad field in the JSON does not stop the reading but
 * falls back to an empty value. The result is a plain vector, and lookups hand out pointers into
 * it.
 */
#include "apps/registry.h"

#include <set>

#include "app/utf8.h"
#include "apps/url_policy.h"
#include "platform/settings/settings.h"

namespace mvx::apps {
namespace {

std::string str_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool bool_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

bool is_blank(std::string_view s) { return app::utf8::trim(s).empty(); }

}  // namespace

nlohmann::ordered_json to_json(const AppRegistryEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["icon"] = e.icon;
  j["url"] = e.url;
  j["description"] = e.description;
  j["auth"] = e.auth;
  j["publisher"] = e.publisher;
  j["version"] = e.version;
  j["operator"] = e.operator_name;
  j["operatorScope"] = e.operator_scope == AppOperatorScope::vandrel ? "vandrel" : "external";
  j["owner"] = e.owner;
  j["catalog"] = e.catalog;
  j["official"] = e.official;
  j["contractVerified"] = e.contract_verified;
  return j;
}

std::vector<AppRegistryEntry> catalogue_from_json(const nlohmann::json& items) {
  std::vector<AppRegistryEntry> out;
  if (!items.is_array()) return out;
  for (const auto& o : items) {
    if (!o.is_object()) continue;
    AppRegistryEntry e;
    e.id = str_field(o, "id");
    e.name = str_field(o, "name");
    e.icon = str_field(o, "icon");
    e.url = str_field(o, "url");
    e.description = str_field(o, "description");
    e.auth = str_field(o, "auth");
    e.publisher = str_field(o, "publisher");
    e.version = str_field(o, "version");
    e.operator_name = str_field(o, "operator");
    e.operator_scope = str_field(o, "operatorScope") == "vandrel" ? AppOperatorScope::vandrel : AppOperatorScope::external;
    e.owner = str_field(o, "owner");
    e.catalog = bool_field(o, "catalog");
    e.official = bool_field(o, "official");
    e.contract_verified = str_field(o, "contractVerified");
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<AppRegistryEntry> builtin_catalogue() { return catalogue_from_json(settings::current().miniapp_catalog); }

// Coercion can only lower an entry's standing. With an allowed host, a vandrel entry keeps
// `official` as given and an external one loses it; with an unparsable or disallowed URL the entry
// becomes external and unofficial. Nothing is rejected at this step.
AppRegistryEntry coerce_server_app_entry(AppRegistryEntry entry) {
  auto url = MiniappUrl::parse(entry.url);
  if (url.ok() && miniapp_host_allowed(*url)) {
    if (entry.operator_scope == AppOperatorScope::external) entry.official = false;
  } else {
    entry.operator_scope = AppOperatorScope::external;
    entry.official = false;
  }
  return entry;
}

bool server_app_entry_publishable(const AppRegistryEntry& entry) {
  auto url = MiniappUrl::parse(entry.url);
  if (!url.ok() || !miniapp_host_allowed(*url)) return false;
  // Auth is matched exactly, so an empty value, which is what a missing field reads as, is refused
  // too.
  if (entry.auth != "none" && entry.auth != "matrix_openid") return false;
  return !is_blank(entry.contract_verified);
}

std::vector<AppRegistryEntry> merge_app_registry(std::vector<AppRegistryEntry> builtin,
                                                 std::vector<AppRegistryEntry> server_entries) {
  std::vector<AppRegistryEntry> kept_builtin;
  std::set<std::string> builtin_ids;
  for (auto& e : builtin) {
    if (is_blank(e.contract_verified)) continue;
    // Only built-ins that passed the contract check reserve their id; a server entry may take the
    // id of one that was dropped.
    builtin_ids.insert(e.id);
    kept_builtin.push_back(std::move(e));
  }
  std::vector<AppRegistryEntry> out;
  std::set<std::string> seen;
  for (auto& e : server_entries) {
    if (builtin_ids.count(e.id)) continue;
    // The id is claimed before admission is judged: if the first entry of an id is refused below,
    // a later one with the same id is still skipped.
    if (!seen.insert(e.id).second) continue;
    auto coerced = coerce_server_app_entry(std::move(e));
    if (server_app_entry_publishable(coerced)) out.push_back(std::move(coerced));
  }
  for (auto& e : kept_builtin) out.push_back(std::move(e));
  return out;
}

std::vector<AppRegistryEntry> merge_app_registry(std::vector<AppRegistryEntry> server_entries) {
  return merge_app_registry(builtin_catalogue(), std::move(server_entries));
}

// The pointer refers to an element of `registry`, so the vector must outlive it and stay
// unmodified meanwhile.
const AppRegistryEntry* find_app(const std::vector<AppRegistryEntry>& registry, std::string_view id) {
  for (const auto& e : registry)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace mvx::apps
