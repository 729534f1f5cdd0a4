/*
 * Gives the notification code one settings object per client sync and a few small helpers.
 * notification_settings_for keeps that object in a slot attached to the client's sync state and
 * refreshes its rules when sync brings a new evaluator.
 */
#include "notify/notify_common.h"

#include <limits>
#include <mutex>

#include "platform/matrix/push_evaluator.h"
#include "platform/matrix/push_rules.h"
#include "sync/client_sync.h"

namespace mvx::notify {

namespace {

struct SettingsSlot {
  std::mutex mu;
  std::shared_ptr<matrix::NotificationSettings> settings;
  // Holding the pointer keeps the old evaluator alive, so a new one cannot reuse its address and
  // pass for the same. Null until an evaluator is taken.
  std::shared_ptr<const matrix::PushRuleEvaluator> adopted;  // sync's copy last taken
};

}  // namespace

Result<std::shared_ptr<matrix::NotificationSettings>> notification_settings_for(
    const Context& ctx, const std::shared_ptr<matrix::Client>& client) {
  auto cs = MVX_TRY(sync::client_sync_for(ctx, client));
  auto slot = cs->attachment<SettingsSlot>();
  const bool synced = cs->rooms->global_account_data(matrix::sync::kPushRulesType).has_value();
  auto evaluator = synced ? cs->rooms->push_evaluator() : nullptr;
  {
    std::lock_guard g(slot->mu);
    if (slot->settings) {
      if (evaluator && evaluator != slot->adopted) {
        slot->settings->adopt(evaluator->rules());
        slot->adopted = evaluator;
      }
      return slot->settings;
    }
  }
  // Built without holding the lock, as fetching the rules may wait on the network.
  std::shared_ptr<matrix::NotificationSettings> made;
  if (evaluator) {
    made = std::make_shared<matrix::NotificationSettings>(client, evaluator->rules());
  } else {
    auto rules = MVX_TRY(matrix::get_push_rules(ctx.with_timeout(kRequestDeadline), *client));
    made = std::make_shared<matrix::NotificationSettings>(client, std::move(rules));
  }
  std::lock_guard g(slot->mu);
  // Another caller may have filled the slot meanwhile; the first object wins and this one is
  // dropped, so everyone shares one.
  if (!slot->settings) {
    slot->settings = made;
    slot->adopted = evaluator;
  }
  return slot->settings;
}

uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // The test subtracts so that it cannot wrap itself: with b = 5, any `a` above max - 5 gives max.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

nlohmann::json parsed_object(const std::optional<std::string>& content) {
  if (!content) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*content, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}

Result<std::string> own_user_id(matrix::Client& client) {
  auto me = client.user_id();
  if (!me || me->str().empty()) return make_error("нет user_id");
  return me->str();
}

}  // namespace mvx::notify
