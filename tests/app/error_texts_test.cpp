// The error texts the user and the page see, pinned: the assertions of the subsystems' tests
// compare answers with these constants, so a constant that drifts from its text would pass
// them all. Each row is a constant and the text it must be, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "apps/portal_open.h"
#include "apps/portal_upload.h"
#include "apps/scorm.h"
#include "apps/survey_export.h"
#include "calls/membership.h"
#include "mail/attach_crypt.h"
#include "mail/attach_store.h"
#include "main/app_commands.h"
#include "platform/keychain/keychain.h"
#include "rooms/power_levels.h"
#include "saved/copies.h"
#include "saved/save_copy.h"
#include "send/files.h"
#include "session/auth_epoch.h"
#include "session/build_client.h"
#include "session/client_access.h"
#include "session/fresh_signin.h"
#include "session/logout.h"
#include "session/signin/device_grant.h"
#include "session/storecrypto.h"
#include "sync/channelsign.h"
#include "sync/forum_messages.h"
#include "sync/forum_topics.h"
#include "sync/previews.h"
#include "sync/space_children.h"
#include "timeline/history.h"
#include "timeline/item_mapper.h"
#include "timeline/threads.h"

namespace mvx {
namespace {

// Changing a message on purpose takes two edits, the constant and its row here, which makes an
// accidental change visible. The rows are written by hand, so a new constant is not covered until
// someone adds one. The dispatcher's fuzz target shows why the pin matters: it searches answers
// for session::kNotSignedIn, and that search would follow the constant to whatever text it held.
// The dispatcher test adds a second check for app::kDuplicateInstanceText by pinning its length of
// 134 bytes.
TEST(ErrorTexts, EachConstantIsItsTextExactly) {
  // Keeps the constant and the literal side by side as the same type, so one loop can compare
  // constants from many namespaces, whichever header declares them.
  struct Row {
    // Typed by hand and used just for the failure message. Nothing ties it to the constant in the
    // next column, so both must be changed together when a constant is renamed or a row is copied.
    const char* name;
    // A view and not a copy: it owns no characters, so the constant behind it has to outlive the
    // table. A constant must convert to std::string_view to be listed here.
    std::string_view constant;
    // Always a literal, never another constant or a composed value. Building it from the code
    // under test would let both sides drift together and the comparison would still hold.
    std::string_view text;
  };
  // Similar rows are not duplicates. timeline::kThreadEncryptedBody and sync::kEncryptedLabel hold
  // the same words but are separate constants that can change apart, so each has its row. The two
  // kAccountChanged texts differ in their ending, one for a file not opened and one for a file not
  // saved. Prefixes such as "STALE_SESSION:", "timeout:" and "PRESEND:" are part of the pinned
  // text, with their case and colon. The row for apps::kBadFileId uses a raw literal so that the
  // JSON quotes inside it need no escaping.
  const Row rows[] = {
      {"session::kNotSignedIn", session::kNotSignedIn, "не залогинен"},
      {"session::kSigninRestarted", session::kSigninRestarted, "вход перезапущен — повторите"},
      {"session::kStaleSession", session::kStaleSession, "STALE_SESSION: сессия сменилась, отправка отменена"},
      {"session::kPreviousSessionNotCleared", session::kPreviousSessionNotCleared, "не удалось безопасно очистить прежнюю сессию (хранилище ключей/диск недоступны) — повторите"},
      {"session::kUndeterminedStore", session::kUndeterminedStore, "состояние matrix-store не определить (лок/частичный вайп) — повтор"},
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
      {"saved::kNotSaveable", saved::kNotSaveable, "Этот тип сообщения нельзя сохранить в Избранное"},
      {"saved::kLatestEditUnknown", saved::kLatestEditUnknown, "Не удалось получить последнюю редакцию сообщения — повторите позже"},
      {"saved::kEncryptionUnknown", saved::kEncryptionUnknown, "Не удалось проверить шифрование чата — повторите"},
      {"send::kTooLarge", send::kTooLarge, "вложение слишком большое"},
      {"timeline::kHistoryTimeout", timeline::kHistoryTimeout, "timeout: таймлайн не собрался (медленная сеть/хранилище)"},
      {"timeline::kLiveUndecryptableBody", timeline::kLiveUndecryptableBody, "🔒 Зашифрованное сообщение"},
      {"timeline::kStickerFallbackBody", timeline::kStickerFallbackBody, "Стикер"},
      {"timeline::kThreadEncryptedBody", timeline::kThreadEncryptedBody, "🔒 Зашифровано"},
      {"timeline::kThreadStickerBody", timeline::kThreadStickerBody, "🖼️ Стикер"},
      {"sync::kEncryptedLabel", sync::kEncryptedLabel, "🔒 Зашифровано"},
      {"sync::kForumNotFound", sync::kForumNotFound, "форум не найден"},
      {"sync::kNotAForum", sync::kNotAForum, "комната не является форумом"},
      {"sync::kForumPageTimeout", sync::kForumPageTimeout, "timeout: история темы не ответила"},
      {"sync::kSpaceNotFound", sync::kSpaceNotFound, "space не найден"},
      {"sync::channelsign::kNotObjectError", sync::channelsign::kNotObjectError, "content подписанной публикации не объект"},
      {"sync::channelsign::kForeignAttributionError", sync::channelsign::kForeignAttributionError, "атрибуция пересылки не относится к комнате-источнику — пересылка отменена"},
      {"rooms::kBadLevel", rooms::kBadLevel, "недопустимый уровень"},
      {"rooms::kEmptyPowerLevels", rooms::kEmptyPowerLevels, "права комнаты прочитались пустыми — переписывать их опасно"},
      {"rooms::kPlRaceLost", rooms::kPlRaceLost, "права одновременно менял кто-то ещё — повторите действие"},
      {"rooms::kPlReadBackFailed", rooms::kPlReadBackFailed, "Изменение отправлено, но подтвердить его не удалось. Откройте карточку группы и проверьте права."},
      {"calls::kForbidden403Text", calls::kForbidden403Text, "В этой комнате запрещено публиковать состояние звонка, а изменить её настройки вам нельзя. Попросите администратора комнаты позвонить первым или выдать участникам права на события звонка."},
      {"apps::kScormTooLarge", apps::kScormTooLarge, "scorm: пакет слишком большой"},
      {"apps::kScormBadPath", apps::kScormBadPath, "scorm: недопустимый путь файла"},
      {"apps::kScormNoEntry", apps::kScormNoEntry, "SCORM: не найден entry-point (imsmanifest/index.html)"},
      {"apps::kAccountChanged", apps::kAccountChanged, "аккаунт сменился — файл не открыт"},
      {"apps::kBadLink", apps::kBadLink, "битая ссылка"},
      {"apps::kForeignLink", apps::kForeignLink, "ссылка ведёт не на наш сервер — файл не открыт"},
      {"apps::kNoSessionNotOpened", apps::kNoSessionNotOpened, "нет сессии — файл не открыт"},
      {"apps::kBadFileId", apps::kBadFileId, R"(HTTP 400: {"error":"bad_file_id"})"},
      {"apps::kPresendNoRawBody", apps::kPresendNoRawBody, "PRESEND: ожидались сырые байты файла"},
      {"apps::kPresendBadName", apps::kPresendBadName, "PRESEND: имя файла не разобрано"},
      {"apps::surveyexport::kNoExport", apps::surveyexport::kNoExport, "нет скачанной выгрузки с таким номером"},
      {"apps::surveyexport::kTooLarge", apps::surveyexport::kTooLarge, "выгрузка слишком большая"},
      {"apps::surveyexport::kAccountChanged", apps::surveyexport::kAccountChanged, "аккаунт сменился — файл не сохранён"},
      {"apps::surveyexport::kBadParams", apps::surveyexport::kBadParams, "survey_export_fetch: негодные параметры"},
      {"apps::surveyexport::kNotExcel", apps::surveyexport::kNotExcel, "сервер прислал не файл Excel"},
      {"mail::kNoKeyToStore", mail::kNoKeyToStore, "mail-cache off (нет ключа) — вложение не кэшируем"},
      {"mail::kAttCorrupt", mail::kAttCorrupt, "шифр-файл вложения повреждён"},
      {"mail::kAttAuthFailed", mail::kAttAuthFailed, "att dec (auth)"},
  };
  // The views are compared by length and content, byte by byte, with no normalisation: "е" in
  // place of "ё", a hyphen in place of the long dash or an extra space at the end fails the row.
  // EXPECT_EQ and not ASSERT_EQ, so one run reports every row that differs instead of stopping at
  // the first. The name is printed because the two texts alone would not tell which constant is
  // meant where several hold the same words.
  for (const auto& r : rows) EXPECT_EQ(r.constant, r.text) << r.name;
}

}  // namespace
}  // namespace mvx
