// The mini-app registry: the mini-apps the system knows, built anew by each operation that
// needs it from the built-in catalogue ("miniappCatalog" of the installation settings) and a
// list of server entries. No source of server entries exists yet, so every caller passes an
// empty list; the rules for them (a built-in id always wins, the first server entry of an id
// decides, normalisation and admission) hold all the same.
//
//   auto registry = apps::merge_app_registry({});
//   const apps::AppRegistryEntry* e = apps::find_app(registry, app_id);   // byte-for-byte id
//
// Everything here is pure apart from reading the settings; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mvx::apps {

enum class AppOperatorScope { vandrel, external };

struct AppRegistryEntry {
  std::string id;
  std::string name;
  std::string icon;
  std::string url;
  std::string description;
  std::string auth;  // "matrix_openid" or "none"
  std::string publisher;
  std::string version;
  std::string operator_name;  // "operator"
  AppOperatorScope operator_scope = AppOperatorScope::external;
  std::string owner;
  bool catalog = false;
  bool official = false;
  std::string contract_verified;
};

// The 14 keys in the order of the record, every key present.
nlohmann::ordered_json to_json(const AppRegistryEntry& e);

// The built-in catalogue in its order. Array items that are not objects are left out; a
// missing or mistyped field reads as its empty value ("operatorScope" other than "vandrel"
// reads as external).
std::vector<AppRegistryEntry> builtin_catalogue();
std::vector<AppRegistryEntry> catalogue_from_json(const nlohmann::json& items);

// The built-in entries whose contract note is not blank, after the published server entries.
std::vector<AppRegistryEntry> merge_app_registry(std::vector<AppRegistryEntry> server_entries);
// The same over a given built-in catalogue (tests).
std::vector<AppRegistryEntry> merge_app_registry(std::vector<AppRegistryEntry> builtin,
                                                 std::vector<AppRegistryEntry> server_entries);

AppRegistryEntry coerce_server_app_entry(AppRegistryEntry entry);
bool server_app_entry_publishable(const AppRegistryEntry& entry);

// The first entry with this id, or null.
const AppRegistryEntry* find_app(const std::vector<AppRegistryEntry>& registry, std::string_view id);

}  // namespace mvx::apps
