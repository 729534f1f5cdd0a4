// The keychain on the Secret Service (gnome-keyring and friends) through libsecret.
//
// Items carry the string attributes "service" and "account" and live in the default
// collection. No call ever asks the service to unlock anything or shows a prompt: a locked
// collection is reported as "KEYCHAIN_LOCKED" and left to the user to unlock.
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/keychain/keychain.h"
#include "platform/keychain/quiet_service.h"
#include "platform/keychain/secret_call.h"
#include "platform/keychain/secret_errors.h"

namespace mvx::keychain {

namespace {

using detail::GErrorPtr;
using detail::GObjectPtr;
using detail::SecretCall;

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "raveda.quorvel.call.desktop.Credential";
    // Found by attributes alone, whatever schema name an item was written with.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

Error locked_error() { return Error(ErrorKind::Keychain, std::string(kLocked)); }
Error unavailable_error() { return Error(ErrorKind::Keychain, std::string(kUnavailable)); }

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Attribute values go over D-Bus as strings: they must be valid UTF-8 without NUL.
Status check_account(std::string_view account) {
  if (account.empty() || account.find('\0') != std::string_view::npos ||
      !g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr))
    return Error(ErrorKind::Keychain, "keychain: недопустимое имя записи");
  return {};
}

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(std::string service) : m_service(std::move(service)) {}

  Result<std::optional<std::string>> get(const Context& ctx, std::string_view account) override {
    MVX_TRY(ctx.check());
    MVX_TRY(check_account(account));
    std::string acc(account);
    SecretCall call(ctx);
    auto service = MVX_TRY(open(call));
    // Without SECRET_SEARCH_UNLOCK locked items are listed but left locked, and secrets are
    // loaded for the unlocked ones only: that is how a locked item differs from none.
    auto items = MVX_TRY(search(call, service.get(), acc, SearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS)));
    if (!items) return std::optional<std::string>();
    SecretItem* newest = nullptr;
    for (GList* l = items.get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) continue;
      if (!newest || secret_item_get_modified(item) > secret_item_get_modified(newest)) newest = item;
    }
    if (!newest) return locked_error();
    ValuePtr value(secret_item_get_secret(newest));
    if (!value) return Error(ErrorKind::Keychain, "keychain: секрет записи не получен");
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(data ? data : "", data ? length : 0));
  }

  Status set(const Context& ctx, std::string_view account, std::string_view secret) override {
    MVX_TRY(ctx.check());
    MVX_TRY(check_account(account));
    std::string acc(account);
    SecretCall call(ctx);
    auto service = MVX_TRY(open(call));
    Attributes attrs = attributes(acc);
    ValuePtr value(secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()),
                                    "text/plain"));
    std::string label = m_service + " " + acc;
    SecretService* svc = service.get();
    auto r = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
      // Replaces an item with the same attributes in the collection.
      secret_service_store(svc, credential_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                           c, cb, ud);
    });
    if (!r) return call.fail(nullptr);
    GError* e = nullptr;
    if (!secret_service_store_finish(svc, r.get(), &e)) {
      GErrorPtr err(e);
      return failure(call, svc, e);
    }
    return {};
  }

  Status remove(const Context& ctx, std::string_view account) override {
    MVX_TRY(ctx.check());
    MVX_TRY(check_account(account));
    std::string acc(account);
    SecretCall call(ctx);
    auto service = MVX_TRY(open(call));
    auto items = MVX_TRY(search(call, service.get(), acc, SECRET_SEARCH_ALL));
    // A locked item cannot be deleted without unlocking; answering success would let the
    // caller believe the secret is gone.
    for (GList* l = items.get(); l; l = l->next)
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return locked_error();
    for (GList* l = items.get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      auto r = call.run([item](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
        secret_item_delete(item, c, cb, ud);
      });
      if (!r) return call.fail(nullptr);
      GError* e = nullptr;
      if (!secret_item_delete_finish(item, r.get(), &e)) {
        GErrorPtr err(e);
        // Gone in the meantime: that is what we wanted.
        if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
            g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
          continue;
        return failure(call, service.get(), e);
      }
    }
    return {};
  }

  KeychainStatus status(const Context& ctx) override {
    if (ctx.done()) return KeychainStatus::Unavailable;
    SecretCall call(ctx);
    auto service = open(call);
    if (!service.ok()) return classify(service.error());
    auto state = default_collection_locked(call, service->get());
    if (!state.ok()) return classify(state.error());
    if (!*state) return KeychainStatus::Unavailable;
    return **state ? KeychainStatus::Locked : KeychainStatus::Available;
  }

 private:
  using SearchFlags = SecretSearchFlags;

  static KeychainStatus classify(const Error& e) {
    return e.message == kLocked ? KeychainStatus::Locked : KeychainStatus::Unavailable;
  }

  Attributes attributes(const std::string& account) const {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(m_service.c_str()));
    g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return Attributes(t);
  }

  // A fresh proxy for every call: no state is shared between threads, and a replaced or
  // restarted service daemon is picked up at once.
  static Result<GObjectPtr<SecretService>> open(SecretCall& call) {
    auto r = call.run([](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
      secret_service_open(detail::quiet_service_get_type(), nullptr, SECRET_SERVICE_NONE, c, cb, ud);
    });
    if (!r) return call.fail(nullptr);
    GError* e = nullptr;
    SecretService* s = secret_service_open_finish(r.get(), &e);
    if (!s) {
      GErrorPtr err(e);
      return call.fail(e);
    }
    return GObjectPtr<SecretService>(s);
  }

  Result<ItemList> search(SecretCall& call, SecretService* svc, const std::string& account, SearchFlags flags) const {
    Attributes attrs = attributes(account);
    auto r = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
      secret_service_search(svc, credential_schema(), attrs.get(), flags, c, cb, ud);
    });
    if (!r) return call.fail(nullptr);
    GError* e = nullptr;
    GList* items = secret_service_search_finish(svc, r.get(), &e);
    if (e) {
      GErrorPtr err(e);
      g_list_free_full(items, g_object_unref);
      return failure(call, svc, e);
    }
    return ItemList(items);
  }

  // Whether the default collection is locked; nullopt when there is no default collection.
  static Result<std::optional<bool>> default_collection_locked(SecretCall& call, SecretService* svc) {
    auto r = call.run([svc](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
      secret_collection_for_alias(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, ud);
    });
    if (!r) return call.fail(nullptr);
    GError* e = nullptr;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(r.get(), &e));
    if (e) {
      GErrorPtr err(e);
      return call.fail(e);
    }
    if (!collection) return std::optional<bool>();
    return std::optional<bool>(secret_collection_get_locked(collection.get()) != FALSE);
  }

  // The service wanted a prompt that we refused (or libsecret failed without saying why):
  // find out why. A locked default collection is the usual reason; otherwise there is nothing
  // usable to write into (no collection yet).
  static Error failure(SecretCall& call, SecretService* svc, const GError* e) {
    if (e && !detail::is_prompt_refused(e)) return call.fail(e);
    auto state = default_collection_locked(call, svc);
    if (state.ok() && *state && **state) return locked_error();
    if (!call.stopped().ok()) return call.stopped().error();
    return unavailable_error();
  }

  const std::string m_service;
};

}  // namespace

std::unique_ptr<Keychain> make_secret_service_keychain(std::string service) {
  return std::make_unique<SecretServiceKeychain>(std::move(service));
}

}  // namespace mvx::keychain
