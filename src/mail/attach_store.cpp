/*
 * Takes finished downloads into the encrypted attachment store and finds them again later. A store
 * runs in two halves: seal() encrypts the plain download without a lane, then a lambda under the
 * Write lane checks again what may have changed meanwhile and moves the sealed file to its final
 * name. The plain part is removed between the halves, and a successfully sealed file is cleaned up
 * after the second one whatever its result. Ordinary attachments also get a row, which look-ups
 * and eviction work from; the oversize file has none, so its folder is emptied before each new
 * one.
 */
#include "mail/attach_store.h"

#include <system_error>

#include "app/utf8.h"
#include "mail/attach_crypt.h"
#include "mail/attach_files.h"
#include "mail/mail_db.h"
#include "mail/mail_files.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

// The error is dropped because a failed clean-up must not replace the result of the store. A path
// that no longer exists is no error either, so this may run after a successful rename.
void remove_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The download sealed under its final name's associated data, before any lane is taken.
struct Sealed {
  fs::path path;
  // Kept so that key_still can compare it after the lane has been taken.
  FileKey key;
};

// The final name must be settled before this call: it goes into the associated data, so bytes
// sealed for one name do not authenticate under another.
Result<Sealed> seal(MailCache& cache, const fs::path& attach_dir, const fs::path& part, std::string_view final_name) {
  auto store_key = cache.key_snapshot();
  if (!store_key) return make_error(std::string(kNoKeyToStore));
  MVX_TRY(ensure_attach_dir(attach_dir));
  // Built from the stem, so "dl-1f.part" gives "dl-1f-sealed.part", a name that the transfer's
  // claim on "dl-1f" also covers.
  Sealed out{attach_dir / (part.stem().string() + "-sealed.part"), MVX_TRY(file_key(*store_key))};
  MVX_TRY(encrypt_file_stream(part, out.path, out.key, att_aad(attach_dir, final_name)));
  return out;
}

// Under the lane: the key the file was sealed with must still be the cache's.
Status key_still(MailCache& cache, const FileKey& used) {
  // Encryption ran without a lane, so the key may have been dropped or replaced since; a file
  // sealed with the old one would be unreadable under the new one.
  auto now = cache.key_snapshot();
  if (!now) return make_error(std::string(kNoKeyToStore));
  if (!(MVX_TRY(file_key(*now)) == used)) return make_error(std::string(kStale));
  return ok_status();
}

// An existing file at `to` is replaced in one step, so storing an attachment again needs no delete
// first.
Status rename_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Error(ErrorKind::Io, ec.message());
  return ok_status();
}

// Updates the row if there is one and inserts it otherwise. A null `opened_at` (a background
// store) keeps the earlier stamp: a row opened at 500 stays at 500, while a new row gets NULL.
Status record(db::Database& conn, const AttachmentKey& key, const std::string& path, int64_t size,
              std::optional<int64_t> opened_at) {
  // The message's sort key ranks the file until it is opened; an older value is kept when the
  // message is not (or no longer) cached.
  constexpr const char* kOrd = "(SELECT m.sort_key FROM messages m WHERE m.account_id = ?1 AND m.id = ?2)";
  auto upd = MVX_TRY(conn.prepare(std::string("UPDATE attachments SET path = ?4, size = ?5, "
                                              "opened_at = COALESCE(?6, opened_at), evicting = 0, mail_ord = COALESCE(") +
                                  kOrd + ", mail_ord) WHERE account_id = ?1 AND mail_id = ?2 AND idx = ?3"));
  // Both statements number their parameters alike, so one binder serves the update and the insert.
  auto bind_all = [&](db::Statement& st) -> Status {
    MVX_TRY(st.bind(1, key.account));
    MVX_TRY(st.bind(2, key.mail_id));
    MVX_TRY(st.bind(3, key.idx));
    MVX_TRY(st.bind(4, path));
    MVX_TRY(st.bind(5, size));
    return st.bind(6, opened_at);
  };
  MVX_TRY(bind_all(upd));
  MVX_TRY(upd.execute());
  if (conn.changes() > 0) return ok_status();
  // For a message that is not cached the subquery gives NULL here, and eviction then ranks the
  // file as 0 until it is opened.
  auto ins = MVX_TRY(conn.prepare(std::string("INSERT INTO attachments (account_id, mail_id, idx, path, size, opened_at, "
                                              "evicting, mail_ord) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ") +
                                  kOrd + ")"));
  MVX_TRY(bind_all(ins));
  return ins.execute();
}

// Whether an eviction has reserved this attachment's row: its file is about to be deleted by
// path, so a new file under the same name must not be put there now.
Result<bool> reserved_for_eviction(db::Database& conn, const AttachmentKey& key) {
  auto st = MVX_TRY(conn.prepare("SELECT evicting FROM attachments WHERE account_id = ?1 AND mail_id = ?2 AND idx = ?3"));
  MVX_TRY(st.bind(1, key.account));
  MVX_TRY(st.bind(2, key.mail_id));
  MVX_TRY(st.bind(3, key.idx));
  // No row means nothing is reserved, as for an attachment stored for the first time.
  if (MVX_TRY(st.step()) != db::Step::Row) return false;
  return st.column_int64(0) != 0;
}

}  // namespace

Result<std::optional<CachedFile>> get_cached_attachment(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                                        const std::string& account, const std::string& mail_id,
                                                        int64_t idx, bool background) {
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  auto st = MVX_TRY(conn->prepare(
      "SELECT path, size FROM attachments WHERE account_id = ?1 AND mail_id = ?2 AND idx = ?3 AND evicting = 0"));
  MVX_TRY(st.bind(1, account));
  MVX_TRY(st.bind(2, mail_id));
  MVX_TRY(st.bind(3, idx));
  if (MVX_TRY(st.step()) != db::Step::Row) return std::optional<CachedFile>{};
  CachedFile hit{st.column_text(0), st.column_int64(1)};
  // The path and size are already copied into `hit`; the reset ends the read before the same
  // connection writes the stamp.
  st.reset();
  std::error_code ec;
  // A row whose file has gone counts as a miss, so the caller downloads again; the row itself is
  // left as it is.
  if (!fs::is_regular_file(hit.path, ec)) return std::optional<CachedFile>{};
  // Opening raises the file's keep rank, so background look-ups must not stamp it. The stamp is
  // best effort: if it fails, the hit is still returned.
  if (!background) {
    if (auto stamp = conn->prepare("UPDATE attachments SET opened_at = ?1 WHERE account_id = ?2 AND mail_id = ?3 AND idx = ?4");
        stamp.ok()) {
      if (stamp->bind(1, now_ms()).ok() && stamp->bind(2, account).ok() && stamp->bind(3, mail_id).ok() &&
          stamp->bind(4, idx).ok())
        (void)stamp->execute();
    }
  }
  return std::optional<CachedFile>(std::move(hit));
}

Result<std::string> put_attachment_file(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                        const fs::path& attach_dir, const AttachmentKey& key, const fs::path& part,
                                        int64_t downloaded, uint64_t gen, bool background) {
  // Checked before sealing to spare the encryption; ensure_current is given the account again
  // under the lane.
  if (cache.is_removed(key.account)) {
    remove_quiet(part);
    return make_error(std::string(kStale));
  }
  const std::string final_name = attach_filename(key.account, key.mail_id, key.idx, key.name);
  auto sealed = seal(cache, attach_dir, part, final_name);
  remove_quiet(part);  // plain bytes go as soon as they are sealed (or failed to be)
  if (!sealed) return std::move(sealed).error();
  auto stored = [&]() -> Result<std::string> {
    auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
    db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen, &key.account));
    if (!conn) return make_error(std::string(kStale));
    MVX_TRY(key_still(cache, sealed->key));
    if (access.slot()) access.slot()->attach_dir = attach_dir;
    auto scope = conn->use_context(ctx);
    if (MVX_TRY(reserved_for_eviction(*conn, key))) return make_error(std::string(kStale));
    const fs::path final_path = attach_dir / final_name;
    MVX_TRY(rename_into(sealed->path, final_path));
    std::error_code ec;
    // The size recorded is that of the sealed file, the bytes that eviction would win back. The
    // download count stands in only when the size cannot be read, with a negative count taken as
    // 0.
    const auto on_disk = fs::file_size(final_path, ec);
    const int64_t size = ec ? std::max<int64_t>(downloaded, 0) : static_cast<int64_t>(on_disk);
    const std::string path = app::utf8::lossy(final_path.string());
    auto recorded = record(*conn, key, path, size, background ? std::nullopt : std::optional<int64_t>(now_ms()));
    if (!recorded) {
      // Without its row the file would be invisible to look-ups and to the byte totals, so it goes
      // at once.
      remove_quiet(final_path);
      return std::move(recorded).error();
    }
    return path;
  }();
  remove_quiet(sealed->path);  // still there when the store did not happen
  return stored;
}

Result<std::string> put_oversize_file(const Context& ctx, MailCache& cache, const fs::path& attach_dir,
                                      const std::string& account, const std::string& name, const fs::path& part,
                                      uint64_t gen) {
  if (cache.is_removed(account)) {
    remove_quiet(part);
    return make_error(std::string(kStale));
  }
  const std::string final_name = oversize_filename(name);
  auto sealed = seal(cache, attach_dir, part, final_name);
  remove_quiet(part);
  if (!sealed) return std::move(sealed).error();
  auto stored = [&]() -> Result<std::string> {
    auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
    // No database connection is opened here, so the epoch and the account are compared directly.
    if (gen != cache.epoch() || cache.is_removed(account)) return make_error(std::string(kStale));
    MVX_TRY(key_still(cache, sealed->key));
    if (access.slot()) access.slot()->attach_dir = attach_dir;
    const fs::path dir = attach_dir / "oversize";
    MVX_TRY(ensure_own_subdir(dir));
    std::error_code ec;
    // Keeps the folder at one file. Removal errors are ignored, so an entry that cannot be deleted
    // does not stop the new file from being stored.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
    const fs::path final_path = dir / final_name;
    MVX_TRY(rename_into(sealed->path, final_path));
    return app::utf8::lossy(final_path.string());
  }();
  remove_quiet(sealed->path);
  return stored;
}

}  // namespace mvx::mail
