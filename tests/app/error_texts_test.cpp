// The error texts the user and the page see, pinned: the assertions of the subsystems' tests
// compare answers with these constants, so a constant that drifts from its text would pass
// them all. Each row is a constant and the text it must be, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "apps/portal_open.h"
#include "apps/scorm.h"
#include "apps/survey_export.h"
#include "calls/membership.h"
#include "mail/attach_crypt.h"
#include "mail/attach_store.h"
#include "main/app_commands.h"
#include "platform/keychain/keychain.h"
#include "rooms/power_levels.h"
#include "saved/save_copy.h"
#include "session/auth_epoch.h"
#include "session/client_access.h"
#include "session/fresh_signin.h"
#include "session/logout.h"
#include "session/signin/device_grant.h"
#include "session/storecrypto.h"
#include "timeline/history.h"

namespace mvx {
namespace {

TEST(ErrorTexts, EachConstantIsItsTextExactly) {
  struct Row {
    const char* name;
    std::string_view constant;
    std::string_view text;
  };
  const Row rows[] = {
      {"session::kNotSignedIn", session::kNotSignedIn, "не залогинен"},
      {"session::kSigninRestarted", session::kSigninRestarted, "вход перезапущен — повторите"},
      {"session::kPreviousSessionNotCleared", session::kPreviousSessionNotCleared, "не удалось безопасно очистить прежнюю сессию (хранилище ключей/диск недоступны) — повторите"},
      {"session::storecrypto::kKeyUnavailable", session::storecrypto::kKeyUnavailable, "keychain недоступен (канарейка не прошла: mock/locked/denied)"},
      {"session::storecrypto::kSessionClearRefused", session::storecrypto::kSessionClearRefused, "keychain недоступен — сессию не снести (fail-closed)"},
      {"session::storecrypto::kSessionSaveRefused", session::storecrypto::kSessionSaveRefused, "keychain недоступен — сессия не сохранена (fail-closed)"},
      {"session::storecrypto::kPasscodeSaveRefused", session::storecrypto::kPasscodeSaveRefused, "keychain недоступен — код-пароль не сохранён (fail-closed)"},
      {"session::storecrypto::kPasscodeClearRefused", session::storecrypto::kPasscodeClearRefused, "keychain недоступен — код-пароль не снят (fail-closed)"},
      {"session::signin::kNoPendingQr", session::signin::kNoPendingQr, "нет ожидающего QR-входа"},
      {"session::kLogoutKvLeft", session::kLogoutKvLeft, "вы вышли, но файл черновиков и журнала отправки удалить не удалось (занят) — повторите выход или сбросьте локальные данные"},
      {"keychain::kLocked", keychain::kLocked, "KEYCHAIN_LOCKED"},
      {"keychain::kUnavailable", keychain::kUnavailable, "KEYCHAIN_UNAVAILABLE"},
      {"app::kDuplicateInstanceText", app::kDuplicateInstanceText, "Эта копия работает с данными — закройте её через значок в трее → «Выйти»."},
      {"saved::kDestNotConfirmed", saved::kDestNotConfirmed, "Избранное: комната назначения не подтверждена — повторите «Сохранить»"},
      {"timeline::kHistoryTimeout", timeline::kHistoryTimeout, "timeout: таймлайн не собрался (медленная сеть/хранилище)"},
      {"rooms::kBadLevel", rooms::kBadLevel, "недопустимый уровень"},
      {"rooms::kEmptyPowerLevels", rooms::kEmptyPowerLevels, "права комнаты прочитались пустыми — переписывать их опасно"},
      {"rooms::kPlRaceLost", rooms::kPlRaceLost, "права одновременно менял кто-то ещё — повторите действие"},
      {"rooms::kPlReadBackFailed", rooms::kPlReadBackFailed, "Изменение отправлено, но подтвердить его не удалось. Откройте карточку группы и проверьте права."},
      {"calls::kForbidden403Text", calls::kForbidden403Text, "В этой комнате запрещено публиковать состояние звонка, а изменить её настройки вам нельзя. Попросите администратора комнаты позвонить первым или выдать участникам права на события звонка."},
      {"apps::kScormTooLarge", apps::kScormTooLarge, "scorm: пакет слишком большой"},
      {"apps::kAccountChanged", apps::kAccountChanged, "аккаунт сменился — файл не открыт"},
      {"apps::surveyexport::kNoExport", apps::surveyexport::kNoExport, "нет скачанной выгрузки с таким номером"},
      {"apps::surveyexport::kTooLarge", apps::surveyexport::kTooLarge, "выгрузка слишком большая"},
      {"apps::surveyexport::kAccountChanged", apps::surveyexport::kAccountChanged, "аккаунт сменился — файл не сохранён"},
      {"mail::kNoKeyToStore", mail::kNoKeyToStore, "mail-cache off (нет ключа) — вложение не кэшируем"},
      {"mail::kAttAuthFailed", mail::kAttAuthFailed, "att dec (auth)"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.constant, r.text) << r.name;
}

}  // namespace
}  // namespace mvx
