// Client internals shared by the client's source files.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "platform/http/http.h"
#include "platform/matrix/client.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/mutex.h"

namespace mvx::matrix {

struct Client::Impl {
  ClientConfig config;
  std::unique_ptr<Store> store;
  http::Client http;
  rt::BlockingMutex<std::optional<Session>> session;
  rt::AsyncMutex<> refresh_lock;  // one token refresh at a time
  rt::Broadcast<SessionChange>::Sender changes;
  rt::BlockingMutex<std::shared_ptr<Decryptor>> decryptor;
  rt::BlockingMutex<std::shared_ptr<Encryptor>> encryptor;  // none: events go out in clear

  Impl(ClientConfig c, std::unique_ptr<Store> s, http::Client h, rt::Broadcast<SessionChange>::Sender tx)
      : config(std::move(c)), store(std::move(s)), http(std::move(h)), changes(std::move(tx)),
        decryptor(std::make_shared<NoDecryptor>()) {}

  void announce(SessionChange change) const { changes.send(std::move(change)); }

  // After an unknown-token answer to a request sent with `used_token`: renews the token
  // (unless another request already did). Ok means: retry with the current token.
  Status recover_unknown_token(const Context& ctx, const std::string& used_token, const Error& rejection);
  Status refresh_locked(const Context& ctx);

  // Installs a fresh session from a login answer and records the account in the store.
  Result<Session> adopt_login(const Context& ctx, LoginResponse login);
};

}  // namespace mvx::matrix
