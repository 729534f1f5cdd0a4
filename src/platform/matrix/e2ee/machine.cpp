/*
 * Takes to-device events, key counts and device-list changes from sync, keeps them in the store
 * and lets one worker thread decrypt the events and hand them to the matching handlers. An event
 * is written before it is queued and removed once its handlers have succeeded, so a restart picks
 * up what was left. The same worker then renews broken Olm sessions, uploads keys and refreshes
 * outdated device lists. olm_mu guards the account and Olm sessions, dev_mu the device lists,
 * queue_mu the queue, its flags and the key counts, and listeners_mu the callbacks, which run with
 * none of these held.
 */
#include "platform/matrix/e2ee/machine.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "platform/matrix/e2ee/olm_machine_impl.h"

namespace mvx::matrix::e2ee {

namespace {

// ensure_fresh splits its users by this number: 250 users make three requests, of 100, 100 and 50.
constexpr size_t kUsersPerQuery = 100;
// Sent in the body of the key query; it bounds how long our server waits for other servers, not
// how long we wait for ours.
constexpr int64_t kKeyQueryTimeoutMs = 10000;
constexpr int64_t kDummyIntervalMs = 60 * 60 * 1000;

// Twenty digits hold the largest uint64_t, so the text order of the keys is the order of arrival:
// 9 and 10 end in "09" and "10", where unpadded "10" would sort before "9". open() reads the
// number back from behind the prefix.
std::string queue_key(uint64_t seq) { return fmt::format("{}{:020}", kQueuePrefix, seq); }

// The decrypted form of a queued event whose handling failed. The sending device is looked up
// again when it is routed.
Json decrypted_record(const ToDeviceEvent& ev) {
  return Json{{"decrypted",
               {{"type", ev.type},
                {"content", ev.content},
                {"sender", ev.sender},
                {"encrypted", ev.encrypted},
                {"sender_curve25519", ev.sender_curve25519},
                {"sender_ed25519", ev.sender_ed25519}}}};
}

// Answers nullopt for an event stored as it came from sync, which is how open() tells the two
// stored forms apart. Type, sender and content are required. A missing "encrypted" counts as
// false, and then process() attaches no sending device to the event.
std::optional<ToDeviceEvent> from_decrypted_record(const Json& record) {
  const Json* d = object_member(record, "decrypted");
  if (!d) return std::nullopt;
  ToDeviceEvent ev;
  ev.type = string_member(*d, "type").value_or("");
  const Json* content = object_member(*d, "content");
  ev.sender = string_member(*d, "sender").value_or("");
  if (ev.type.empty() || ev.sender.empty() || !content) return std::nullopt;
  ev.content = *content;
  ev.encrypted = bool_member(*d, "encrypted").value_or(false);
  ev.sender_curve25519 = string_member(*d, "sender_curve25519").value_or("");
  ev.sender_ed25519 = string_member(*d, "sender_ed25519").value_or("");
  return ev;
}

// A trailing '*' makes the pattern a prefix: "m.secret.*" matches "m.secret.send" but not
// "m.secret", which is shorter than the prefix with its dot. A lone "*" matches every type.
// Without the star the whole type must be equal.
bool handler_matches(const std::string& pattern, const std::string& type) {
  if (!pattern.empty() && pattern.back() == '*') {
    return type.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == type;
}

}  // namespace

// The parameter c is already moved from when store is set up, so store reads the member client.
// Members are initialised in the order the class declares them, so client must stay declared
// before store, and store before sessions and devices, which are given its address.
OlmMachine::Impl::Impl(std::shared_ptr<Client> c, crypto::Account a, crypto::PickleKey pk, OlmIdentity id)
    : client(std::move(c)),
      store(client->store()),
      pickle_key(pk),
      self(std::move(id)),
      account(std::move(a)),
      sessions(&store, pk),
      devices(&store) {}

// ---- opening ---------------------------------------------------------------------------------

Result<std::shared_ptr<OlmMachine>> OlmMachine::open(const Context& ctx, std::shared_ptr<Client> client) {
  if (!client) return make_error("no client");
  auto user = client->user_id();
  auto device = client->device_id();
  if (!user || !device || device->empty()) return make_error("end-to-end encryption needs a signed-in client");
  CryptoStore probe(client->store());
  auto pk = MVX_TRY(probe.pickle_key(ctx));
  auto record = MVX_TRY(probe.get_json(ctx, kAccountKey));
  std::optional<crypto::Account> account;
  bool uploaded = false;
  int64_t fallback_replaced = 0;
  bool fresh = false;
  if (record) {
    // The pickled account holds the identity keys of one device. Using it under another user or
    // device id would publish those keys for a device they do not belong to.
    if (string_member(*record, "user_id") != user->str() || string_member(*record, "device_id") != *device) {
      return make_error("the crypto store belongs to another account or device");
    }
    auto pickle = string_member(*record, "pickle");
    // A record that is there but unreadable is an error and is not replaced by a new account,
    // since that would give this device id new identity keys.
    if (!pickle) return Error{ErrorKind::Parse, "crypto store account unreadable"};
    auto loaded = crypto::Account::unpickle(*pickle, pk);
    if (!loaded) return Error{ErrorKind::Parse, "crypto store account unreadable"};
    account.emplace(std::move(*loaded));
    uploaded = bool_member(*record, "device_keys_uploaded").value_or(false);
    fallback_replaced = int_member(*record, "fallback_replaced_ms").value_or(0);
  } else {
    account.emplace(MVX_TRY(crypto::Account::create()));
    fresh = true;
  }
  // The identity is copied out before the next line moves the account into Impl.
  OlmIdentity id{user->str(), *device, account->identity_keys().curve25519, account->identity_keys().ed25519};
  auto impl = std::make_unique<Impl>(client, std::move(*account), pk, std::move(id));
  impl->device_keys_uploaded = uploaded;
  impl->fallback_replaced_ms = fallback_replaced;
  // A new account is stored before anything can publish its keys; otherwise a restart would create
  // different ones for the same device. No lock is needed for this or the loading below, because
  // the worker does not run yet.
  if (fresh) MVX_TRY(impl->persist_account_locked(ctx));
  MVX_TRY(impl->devices.load(ctx));
  auto own = impl->devices.track({impl->self.user_id});
  if (!own.empty()) MVX_TRY(impl->store.write(ctx, own));
  if (auto state = MVX_TRY(impl->store.get_json(ctx, kSyncStateKey))) {
    // -1 means that the server's count is not known. The worker then does not compare it with its
    // target, where a 0 would ask for an upload.
    impl->otk_count = int_member(*state, "otk_count").value_or(-1);
    impl->fallback_unused = bool_member(*state, "fallback_unused").value_or(true);
  }
  // What an earlier run took from sync but did not finish routing. It is routed with the
  // first batch of this run, once the handlers are in place (they are added after open()).
  for (const auto& key : MVX_TRY(impl->store.keys(ctx, kQueuePrefix))) {
    auto value = MVX_TRY(impl->store.get_json(ctx, key));
    uint64_t seq = std::strtoull(key.c_str() + kQueuePrefix.size(), nullptr, 10);
    // Numbering goes on above the highest stored event, so that a new event never overwrites one
    // still waiting: with 4 and 7 in the store the next one gets 8.
    impl->next_seq = std::max(impl->next_seq, seq + 1);
    if (!value) continue;
    if (auto decrypted = from_decrypted_record(*value)) {
      // process() looks at the decrypted form first and does not read the event beside it, so a
      // stub with type and sender is enough to fill the queue item.
      auto placeholder = Event::from_json(Json{{"type", decrypted->type}, {"sender", decrypted->sender}});
      if (placeholder) impl->retry.push_back({key, std::move(*placeholder), std::move(decrypted)});
      continue;
    }
    auto ev = Event::from_json(std::move(*value));
    if (!ev) {
      // What does not parse as an event now will not parse at the next start either, so it is
      // removed instead of being read again each time.
      MVX_TRY(impl->store.remove(ctx, key));
      continue;
    }
    impl->retry.push_back({key, std::move(*ev), std::nullopt});
  }
  std::shared_ptr<OlmMachine> machine(new OlmMachine(std::move(impl)));
  Impl* raw = machine->m_impl.get();
  // Started last, once all the state it shares is loaded. It captures the plain pointer, as a
  // shared one would let the thread keep its own machine alive.
  raw->worker = std::thread([raw] { raw->run_worker(); });
  return machine;
}

OlmMachine::OlmMachine(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

OlmMachine::~OlmMachine() { close(); }

// May be called repeatedly, and the destructor calls it again: the worker is no longer joinable
// then and the lists are already empty. stop is set under queue_mu so that the worker cannot miss
// it between testing its condition and going to sleep; cancelling the context ends work that is
// under way.
void OlmMachine::close() {
  {
    std::lock_guard q(m_impl->queue_mu);
    m_impl->stop = true;
  }
  m_impl->worker_ctx.cancel();
  m_impl->queue_cv.notify_all();
  if (m_impl->worker.joinable()) {
    // A handler that closes the machine runs on the worker itself: it ends after this event.
    if (m_impl->worker.get_id() == std::this_thread::get_id()) m_impl->worker.detach();
    else m_impl->worker.join();
  }
  // Nothing is routed any more. The handlers and listeners hold the machine themselves, so
  // keeping them would keep the machine (and its client) alive for ever.
  std::lock_guard g(m_impl->listeners_mu);
  m_impl->handlers.clear();
  m_impl->key_listeners.clear();
}

Client& OlmMachine::client() { return *m_impl->client; }
CryptoStore& OlmMachine::store() { return m_impl->store; }

Status OlmMachine::ensure_keys_uploaded(const Context& ctx) { return m_impl->upload_keys(ctx); }

void OlmMachine::add_handler(std::string type, std::shared_ptr<ToDeviceHandler> handler) {
  std::lock_guard g(m_impl->listeners_mu);
  m_impl->handlers.emplace_back(std::move(type), std::move(handler));
}

// Waits until the queue is empty, the worker is between batches and neither an upload nor a
// refresh is asked for, or until the machine is closed. Events in the retry list do not count, so
// a handler that keeps failing does not hold the caller here.
Status OlmMachine::wait_idle(const Context& ctx) {
  std::unique_lock lock(m_impl->queue_mu);
  return ctx.wait(lock, m_impl->queue_cv, [&] {
    return m_impl->stop || (m_impl->queue.empty() && !m_impl->busy && !m_impl->want_upload && !m_impl->want_refresh);
  });
}

// ---- sync -------------------------------------------------------------------------------------

OlmMachine::Impl::Share OlmMachine::Impl::take_share(sync::EncryptionSyncData& data) {
  Share share;
  {
    std::lock_guard g(dev_mu);
    // Users are marked before the events of the same sync are queued, so that a device lookup made
    // for one of these events already sees the list as outdated.
    auto w = devices.mark_changed(data.device_lists_changed, data.device_lists_left);
    share.writes.insert(share.writes.end(), w.begin(), w.end());
  }
  std::lock_guard q(queue_mu);
  for (auto& ev : data.to_device_events) {
    // Numbered under queue_mu, which keeps the numbers unique and in the order of the sync answer.
    // The same key names the stored record and the queue item, and the worker removes the record
    // by it.
    std::string key = queue_key(next_seq++);
    share.writes.push_back({key, ev.json()});
    share.items.push_back({std::move(key), std::move(ev), std::nullopt});
  }
  bool counts_changed = false;
  if (!data.one_time_keys_count.empty()) {
    auto it = data.one_time_keys_count.find("signed_curve25519");
    // An empty map says nothing and leaves the old count. A map that has entries but none for
    // signed_curve25519 means that the server holds none of ours, so the count becomes 0.
    int64_t count = it == data.one_time_keys_count.end() ? 0 : it->second;
    counts_changed = count != otk_count;
    otk_count = count;
    otk_count_fresh = true;
  }
  // The list is optional: when it is absent the last known state stays, while a present but empty
  // list says that the fallback key has been used.
  if (data.unused_fallback_key_types) {
    const auto& types = *data.unused_fallback_key_types;
    bool unused = std::find(types.begin(), types.end(), "signed_curve25519") != types.end();
    counts_changed = counts_changed || unused != fallback_unused;
    fallback_unused = unused;
  }
  if (counts_changed)
    share.writes.push_back({std::string(kSyncStateKey), Json{{"otk_count", otk_count}, {"fallback_unused", fallback_unused}}});
  share.refresh = !data.device_lists_changed.empty() || !data.device_lists_left.empty();
  return share;
}

// Call this only after the writes of the share are in the store, since the worker removes a record
// as soon as its event is handled.
void OlmMachine::Impl::queue_share(Share share) {
  std::lock_guard q(queue_mu);
  for (auto& item : share.items) queue.push_back(std::move(item));
  if (share.refresh) want_refresh = true;
  // This only asks the worker to look; whether keys are really uploaded is decided in run_worker.
  // As the flag is set again by each sync with a known count, an upload that failed is tried again
  // then.
  if (otk_count >= 0 || !fallback_unused) want_upload = true;
  queue_cv.notify_all();
}

Status OlmMachine::on_encryption_sync(const Context& ctx, sync::EncryptionSyncData data) {
  Impl& m = *m_impl;
  Impl::Share share = m.take_share(data);
  if (!share.writes.empty()) {
    auto written = m.store.write(ctx, share.writes);
    if (!written) {
      // Nothing of the batch is queued: sync stays before it and the server sends it again.
      std::cerr << "[e2ee] could not keep the to-device batch: " << written.error().message << "\n";
      return written;
    }
  }
  m.queue_share(std::move(share));
  return ok_status();
}

// For callers that store the sync answer and these writes together. Each call needs its
// settle_encryption_sync() before the next one, because unsettled holds a single share and a
// second call would replace it.
Result<std::vector<Store::KvWrite>> OlmMachine::prepare_encryption_sync(const Context&, sync::EncryptionSyncData data) {
  Impl& m = *m_impl;
  Impl::Share share = m.take_share(data);
  std::vector<Store::KvWrite> writes;
  writes.reserve(share.writes.size());
  for (const auto& w : share.writes)
    writes.push_back({w.key, w.value ? std::optional<std::string>(dump_json(*w.value)) : std::nullopt});
  std::lock_guard q(m.queue_mu);
  // Queued only once the answer that brought it is kept: an answer whose write failed comes
  // again, and its events would otherwise be handled twice.
  m.unsettled = std::move(share);
  return writes;
}

// The other half of prepare_encryption_sync(). With written true the held share goes to the
// worker. With false it is dropped, and the sequence numbers it took are simply skipped. Without a
// held share nothing happens.
void OlmMachine::settle_encryption_sync(bool written) {
  Impl& m = *m_impl;
  std::optional<Impl::Share> share;
  {
    std::lock_guard q(m.queue_mu);
    share = std::move(m.unsettled);
    m.unsettled.reset();
  }
  if (!share) return;
  if (!written) {
    std::cerr << "[e2ee] the to-device batch was not kept with its sync answer; the server sends it again\n";
    return;
  }
  m.queue_share(std::move(*share));
}

// ---- worker -----------------------------------------------------------------------------------

void OlmMachine::Impl::run_worker() {
  const Context& ctx = worker_ctx;
  for (;;) {
    std::vector<Queued> batch;
    bool upload = false;
    bool refresh = false;
    {
      std::unique_lock lock(queue_mu);
      // The retry list is deliberately absent from this condition: failed events wait for the next
      // reason to wake up, where otherwise a failing handler would be called in a tight loop.
      queue_cv.wait(lock, [&] { return stop || !queue.empty() || want_upload || want_refresh; });
      if (stop) {
        busy = false;
        queue_cv.notify_all();
        return;
      }
      busy = true;
      // Retried events are older than the queued ones, so they go first.
      while (!retry.empty()) {
        batch.push_back(std::move(retry.front()));
        retry.pop_front();
      }
      while (!queue.empty()) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      upload = std::exchange(want_upload, false);
      refresh = std::exchange(want_refresh, false);
    }
    std::vector<std::pair<std::string, std::string>> wedged;
    std::vector<Queued> failed;
    for (auto& item : batch) {
      if (ctx.done()) break;  // what is left stays in the store for the next start
      // The decrypted form replaces the record under the same key, because an Olm message cannot
      // be decrypted a second time once its message key is used.
      if (!process(ctx, item, wedged)) {
        // Kept in its decrypted form, for the next batch and the next start.
        if (item.decrypted) (void)store.put_json(ctx, item.key, decrypted_record(*item.decrypted));
        failed.push_back(std::move(item));
        continue;
      }
      // Removed only after handling. A crash in between makes the event come up again at the next
      // start, so it may be handled twice but is not lost.
      auto removed = store.remove(ctx, item.key);
      (void)removed;  // on failure it is routed again after a restart, where replays are refused
    }
    if (!failed.empty()) {
      std::lock_guard lock(queue_mu);
      for (auto& item : failed) retry.push_back(std::move(item));
    }
    if (!ctx.done() && !wedged.empty()) unwedge(ctx, wedged);
    if (!ctx.done() && upload) {
      bool needed;
      {
        // Both locks are needed, olm_mu for the account and queue_mu for the counts, and they are
        // taken in this order. Code that holds queue_mu must not wait for olm_mu, or the two could
        // block each other.
        std::lock_guard g(olm_mu);
        std::lock_guard q(queue_mu);
        auto target = static_cast<int64_t>(account.max_number_of_one_time_keys() / 2);
        // The aim is half of what the account can hold: with room for 100, a count of 49 uploads
        // and 50 does not. Unpublished device keys, a used fallback key or a replaced one that is
        // due ask for an upload whatever the count is.
        needed = !device_keys_uploaded || (otk_count >= 0 && otk_count < target) || !fallback_unused ||
                 replaced_fallback_due_locked();
      }
      if (needed) {
        auto up = upload_keys(ctx);
        (void)up;  // logged in upload_keys; the next sync asks again
      }
    }
    if (!ctx.done() && refresh) {
      std::vector<std::string> outdated;
      {
        std::lock_guard g(dev_mu);
        outdated = devices.outdated_users();
      }
      if (!outdated.empty()) {
        auto fresh = ensure_fresh(ctx, outdated, false);
        if (!fresh && !ctx.done()) std::cerr << "[e2ee] device list refresh failed\n";
      }
    }
    std::lock_guard lock(queue_mu);
    busy = false;
    queue_cv.notify_all();
  }
}

// An ok answer means that the event is finished, whether handled or dropped, and the worker then
// deletes its record. An error comes only from a handler and keeps the event; on every such path
// item.decrypted is set, so the next attempt skips the decryption.
Status OlmMachine::Impl::process(const Context& ctx, Queued& item,
                                 std::vector<std::pair<std::string, std::string>>& wedged) {
  if (item.decrypted) {
    ToDeviceEvent& again = *item.decrypted;
    again.sender_device.reset();
    if (again.encrypted) {
      auto device = find_device(again.sender, again.sender_curve25519, std::nullopt);
      // The device list may have changed since the event was decrypted, so the device is attached
      // only if its ed25519 key is still the one the event was accepted with.
      if (device && device->ed25519 == again.sender_ed25519) again.sender_device = std::move(device);
    }
    return route(ctx, again);
  }
  const Event& ev = item.event;
  auto sender = ev.sender();
  if (!sender) return ok_status();
  if (!ev.is_encrypted()) {
    if (must_be_encrypted(ev.type())) {
      std::cerr << "[e2ee] dropped a to-device event: " << drop_reason(ToDeviceDrop::ClearKeyEvent) << "\n";
      return ok_status();
    }
    ToDeviceEvent plain;
    plain.type = ev.type();
    plain.content = ev.content();
    plain.sender = *sender;
    auto routed = route(ctx, plain);
    if (!routed) item.decrypted = std::move(plain);
    return routed;
  }
  OlmDecryptOutcome outcome;
  {
    std::lock_guard g(olm_mu);
    outcome = decrypt_olm_event(ctx, ev, self, account, sessions);
    if (outcome.decrypted) {
      auto writes = sessions.writes_for(outcome.sender_key);
      Status kept = writes ? ok_status() : Status(writes.error());
      if (kept && outcome.decrypted->new_session) {
        auto record = account_record_locked();  // the one-time key is used up
        // A new inbound session consumes one of our one-time keys. The changed account goes into
        // the same write as the session, so that the stored account does not go on offering a used
        // key.
        if (record) writes->push_back({std::string(kAccountKey), std::move(*record)});
        else kept = std::move(record).error();
      }
      if (kept) kept = store.write(ctx, *writes);
      if (!kept) std::cerr << "[e2ee] could not keep an Olm session\n";
    }
  }
  if (!outcome.decrypted) {
    std::cerr << "[e2ee] dropped a to-device event from " << *sender << ": " << drop_reason(outcome.drop) << "\n";
    // Only an undecryptable message with a known sender key points to a broken session worth
    // renewing; other drops would not be cured by a new one.
    if (outcome.drop == ToDeviceDrop::Undecryptable && !outcome.sender_key.empty()) {
      wedged.emplace_back(*sender, outcome.sender_key);
    }
    return ok_status();
  }
  bool refreshed = false;
  // An unknown device may only mean that our copy of the list is old, so the first miss refreshes
  // it and looks again. This happens at most once per event. It can send a request, which is why
  // it runs after olm_mu is released.
  DeviceLookup lookup = [&](const std::string& user, const std::string& curve,
                            const std::optional<std::string>& device_id) -> std::optional<DeviceInfo> {
    auto found = find_device(user, curve, device_id);
    if (!found && !refreshed) {
      refreshed = true;
      auto fresh = ensure_fresh(ctx, {user}, false);
      (void)fresh;
      found = find_device(user, curve, device_id);
    }
    return found;
  };
  auto checked = check_olm_payload(*outcome.decrypted, self, lookup);
  if (!checked.event) {
    std::cerr << "[e2ee] dropped a to-device event from " << *sender << ": " << drop_reason(checked.drop) << "\n";
    return ok_status();
  }
  auto routed = route(ctx, *checked.event);
  if (!routed) item.decrypted = std::move(*checked.event);
  return routed;
}

// The handlers are copied so that none runs under listeners_mu and each may add handlers or close
// the machine. One failure does not stop the rest, and the first error is returned. The retry goes
// to every matching handler again, including those that succeeded, so handlers must accept
// repeats. An event without a handler counts as done.
Status OlmMachine::Impl::route(const Context& ctx, const ToDeviceEvent& ev) {
  std::vector<std::shared_ptr<ToDeviceHandler>> targets;
  {
    std::lock_guard g(listeners_mu);
    for (const auto& [pattern, h] : handlers)
      if (handler_matches(pattern, ev.type)) targets.push_back(h);
  }
  Status out = ok_status();
  for (const auto& h : targets)
    if (auto st = h->handle_to_device(ctx, ev); !st && out) out = std::move(st);
  return out;
}

void OlmMachine::Impl::unwedge(const Context& ctx, const std::vector<std::pair<std::string, std::string>>& senders) {
  int64_t now = OlmSessions::now_ms();
  for (const auto& [user, curve] : senders) {
    auto device = find_device(user, curve, std::nullopt);
    if (!device) continue;  // only for devices we know
    {
      std::lock_guard q(queue_mu);
      auto& last = last_dummy_ms[curve];
      // At most one attempt per hour and sender key: after one at 12:00, a failure at 12:59 is
      // skipped and one at 13:00 tries again. The time is noted before the attempt, so failed
      // attempts count too and a stream of bad messages cannot cause a stream of key claims.
      if (last != 0 && now - last < kDummyIntervalMs) continue;
      last = now;
    }
    std::vector<DeviceFailure> failures;
    auto claimed = claim_sessions(ctx, {*device}, failures);
    if (!claimed || !failures.empty()) continue;
    // The empty message is there to carry the newly claimed session to the other device, which can
    // then use it for what it sends us.
    auto sent = send_encrypted(ctx, {*device}, "m.dummy", Json::object());
    if (!sent) std::cerr << "[e2ee] could not renew an Olm session\n";
  }
}

// ---- device lists -----------------------------------------------------------------------------

std::optional<DeviceInfo> OlmMachine::Impl::find_device(const std::string& user_id, const std::string& curve,
                                                        const std::optional<std::string>& device_id) {
  std::lock_guard g(dev_mu);
  const auto* entry = devices.user(user_id);
  if (!entry) return std::nullopt;
  for (const auto& [id, d] : entry->devices)
    if (!d.deleted && d.curve25519 == curve) return d;
  // The fallback by id can return a device with another Curve25519 key than the one asked for, so
  // callers that pass an id must still compare the keys.
  if (device_id) {
    auto it = entry->devices.find(*device_id);
    if (it != entry->devices.end() && !it->second.deleted) return it->second;
  }
  return std::nullopt;
}

// Call without dev_mu or listeners_mu held: listeners may call back into the machine, and these
// mutexes cannot be locked twice by one thread.
void OlmMachine::Impl::notify_keys_changed(const std::vector<std::string>& users) {
  if (users.empty()) return;
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard g(listeners_mu);
    listeners = key_listeners;
  }
  for (const auto& u : users)
    for (const auto& l : listeners) l(u);
}

// Asks the server for the users whose list is outdated, or for all of them with force. Repeated
// users are asked for once, and nothing is sent when no one is left. An error ends the call, but
// the answers of earlier batches stay applied and stored.
Status OlmMachine::Impl::ensure_fresh(const Context& ctx, const std::vector<std::string>& user_ids, bool force) {
  std::vector<std::pair<std::string, uint64_t>> wanted;
  {
    std::lock_guard g(dev_mu);
    auto writes = devices.track(user_ids);
    if (!writes.empty()) MVX_TRY(store.write(ctx, writes));
    for (const auto& u : user_ids) {
      const auto* e = devices.user(u);
      if (e && (force || e->outdated)) {
        if (std::none_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == u; }))
          wanted.emplace_back(u, e->generation);
      }
    }
  }
  for (size_t start = 0; start < wanted.size(); start += kUsersPerQuery) {
    size_t end = std::min(wanted.size(), start + kUsersPerQuery);
    Json query = Json::object();
    for (size_t i = start; i < end; ++i) query[wanted[i].first] = Json::array();
    Json body = {{"device_keys", std::move(query)}, {"timeout", kKeyQueryTimeoutMs}};
    auto answer = MVX_TRY(client->request(ctx, "POST", {"_matrix", "client", "v3", "keys", "query"}, {}, body));
    const Json* all_devices = object_member(answer, "device_keys");
    const Json* masters = object_member(answer, "master_keys");
    const Json* ssks = object_member(answer, "self_signing_keys");
    const Json* usks = object_member(answer, "user_signing_keys");
    const Json* failures = object_member(answer, "failures");
    std::vector<std::string> changed;
    {
      std::lock_guard g(dev_mu);
      std::vector<CryptoStore::Write> writes;
      for (size_t i = start; i < end; ++i) {
        const auto& [user, generation] = wanted[i];
        const Json* devs = all_devices ? object_member(*all_devices, user) : nullptr;
        if (!devs) {
          // Unreachable server: the copy stays outdated and is asked for again later.
          auto server = user.substr(user.find(':') + 1);
          // The server name is everything after the first colon, port included: "@ann:host:8448"
          // gives "host:8448".
          if (failures && member(*failures, server)) continue;
          // A user the answer does not mention keeps the known devices; silence is not taken to
          // mean that they have none.
          if (!all_devices || !member(*all_devices, user)) continue;
        }
        auto result = devices.apply_query(user, devs, masters ? object_member(*masters, user) : nullptr,
                                          ssks ? object_member(*ssks, user) : nullptr,
                                          usks ? object_member(*usks, user) : nullptr, generation);
        for (const auto& refused : result.refused_devices) {
          std::cerr << "[e2ee] device key changed for " << user << " " << refused << "; keeping the known keys\n";
        }
        auto w = devices.writes_for(user);
        writes.insert(writes.end(), w.begin(), w.end());
        if (result.changed) changed.push_back(user);
      }
      if (!writes.empty()) MVX_TRY(store.write(ctx, writes));
    }
    notify_keys_changed(changed);
  }
  return ok_status();
}

// ---- OwnDevice ---------------------------------------------------------------------------------

const std::string& OlmMachine::user_id() const { return m_impl->self.user_id; }
const std::string& OlmMachine::device_id() const { return m_impl->self.device_id; }
const std::string& OlmMachine::curve25519() const { return m_impl->self.curve25519; }
const std::string& OlmMachine::ed25519() const { return m_impl->self.ed25519; }

Result<Json> OlmMachine::device_keys(const Context&) {
  Json keys;
  {
    std::lock_guard g(m_impl->olm_mu);
    keys = MVX_TRY(m_impl->account.device_keys(m_impl->self.user_id, m_impl->self.device_id));
  }
  // Signatures others added to our published keys (our self-signing key's) come along.
  std::lock_guard g(m_impl->dev_mu);
  if (const auto* e = m_impl->devices.user(m_impl->self.user_id)) {
    auto it = e->devices.find(m_impl->self.device_id);
    // Signatures are merged only from a published copy with our own ed25519 key, and only under
    // key ids the fresh keys lack, so the signature just made by the account is never overwritten.
    if (it != e->devices.end() && it->second.ed25519 == m_impl->self.ed25519) {
      if (const Json* sigs = object_member(it->second.keys, "signatures")) {
        for (const auto& [user, by_key] : sigs->items()) {
          if (!by_key.is_object()) continue;
          for (const auto& [key_id, sig] : by_key.items())
            if (!keys["signatures"][user].contains(key_id)) keys["signatures"][user][key_id] = sig;
        }
      }
    }
  }
  return keys;
}

Result<std::string> OlmMachine::sign(std::string_view message) {
  std::lock_guard g(m_impl->olm_mu);
  return m_impl->account.sign(message);
}

// ---- DeviceDirectory --------------------------------------------------------------------------

Result<std::vector<DeviceInfo>> OlmMachine::devices(const Context&, const std::string& user_id) {
  std::lock_guard g(m_impl->dev_mu);
  std::vector<DeviceInfo> out;
  if (const auto* e = m_impl->devices.user(user_id))
    for (const auto& [id, d] : e->devices)
      if (!d.deleted) out.push_back(d);
  return out;
}

Result<std::optional<DeviceInfo>> OlmMachine::device(const Context&, const std::string& user_id,
                                                     const std::string& device_id) {
  std::lock_guard g(m_impl->dev_mu);
  if (const auto* e = m_impl->devices.user(user_id)) {
    auto it = e->devices.find(device_id);
    if (it != e->devices.end() && !it->second.deleted) return std::optional<DeviceInfo>(it->second);
  }
  return std::optional<DeviceInfo>{};
}

Result<std::optional<DeviceInfo>> OlmMachine::device_by_curve25519(const Context&, const std::string& user_id,
                                                                   const std::string& curve25519) {
  return m_impl->find_device(user_id, curve25519, std::nullopt);
}

Result<SessionDevice> OlmMachine::session_device(const Context&, const std::string& sender,
                                                 const std::string& curve25519, const std::string& ed25519) {
  std::lock_guard g(m_impl->dev_mu);
  return m_impl->devices.session_device(sender, curve25519, ed25519);
}

Result<std::optional<CrossSigningKeys>> OlmMachine::cross_signing_keys(const Context&, const std::string& user_id) {
  std::lock_guard g(m_impl->dev_mu);
  const auto* e = m_impl->devices.user(user_id);
  if (!e || !e->cross_signing || e->cross_signing->master.is_null()) return std::optional<CrossSigningKeys>{};
  return e->cross_signing;
}

Result<bool> OlmMachine::list_current(const Context&, const std::string& user_id) {
  std::lock_guard g(m_impl->dev_mu);
  const auto* e = m_impl->devices.user(user_id);
  // A user who is tracked but was never queried is not current, even though an entry exists.
  return e && e->queried && !e->outdated;
}

Status OlmMachine::ensure_fresh(const Context& ctx, const std::vector<std::string>& user_ids) {
  return m_impl->ensure_fresh(ctx, user_ids, false);
}

Status OlmMachine::refresh(const Context& ctx, const std::vector<std::string>& user_ids) {
  return m_impl->ensure_fresh(ctx, user_ids, true);
}

Status OlmMachine::set_local_trust(const Context& ctx, const std::string& user_id, const std::string& device_id,
                                   LocalTrust trust) {
  {
    std::lock_guard g(m_impl->dev_mu);
    MVX_TRY(m_impl->devices.set_local_trust(user_id, device_id, trust));
    MVX_TRY(m_impl->devices.persist(ctx, user_id));
  }
  // Told after the change is stored and dev_mu is released, so a listener can read the new trust
  // through the machine.
  m_impl->notify_keys_changed({user_id});
  return ok_status();
}

void OlmMachine::on_keys_changed(std::function<void(const std::string& user_id)> listener) {
  std::lock_guard g(m_impl->listeners_mu);
  m_impl->key_listeners.push_back(std::move(listener));
}

// ---- ToDeviceSender ---------------------------------------------------------------------------

Result<std::vector<DeviceFailure>> OlmMachine::send_encrypted(const Context& ctx, const std::vector<DeviceInfo>& devices,
                                                             std::string_view type, const Json& content) {
  return m_impl->send_encrypted(ctx, devices, type, content);
}

Status OlmMachine::send_plain(const Context& ctx, std::string_view type,
                              const std::map<std::string, std::map<std::string, Json>>& messages) {
  return m_impl->send_plain(ctx, type, messages);
}

}  // namespace mvx::matrix::e2ee
