// The wipes of the mail cache: of the open database, of one user's files by path, of every
// user's files that are not open, and the once-per-session sweep of the data directory.
//
// Every wipe moves the epoch (and empties the stuck-file set) before it waits for the Write
// lane, so work queued with the old `gen` gives up instead of writing into the next user's
// database; the file work then runs holding the Write lane and the connection. What cannot be
// removed is logged ("[mailcache] wipe: ...") and left, and a database file that cannot be
// deleted is emptied in place; the wipe then answers an error naming what is left.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "mail/mail_cache.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::mail {

// Checkpoints and deletes the database file and its -wal and -shm files; a file that stays is
// opened and emptied instead.
void delete_and_scrub(const Context& ctx, const std::filesystem::path& db_path, const std::optional<MailCache::Key>& key);

// While a holder keeps the Write lane the wipe waits (the holders stop at their next epoch
// check), logging every `note_every`; only the end of `ctx` ends the wait, and then nothing is
// deleted. Both answer an error naming what is still on disk (or the ended wait); ok means
// the database, its side files and the attachment folder are gone.
inline constexpr Millis kWipeWaitNote{60000};
Status wipe_current(const Context& ctx, MailCache& cache, Millis note_every = kWipeWaitNote);
Status wipe_path(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                 const std::filesystem::path& attach_dir, Millis note_every = kWipeWaitNote);
// How long the session's wipes (logout, local reset, the fresh sign-in's wipe of the previous
// user) wait for the Write lane: they run under `auth_lock`, so they give up after this bound
// with the ended wait's error (nothing deleted; the moved epoch still stops queued work).
// Settable for tests.
inline constexpr Millis kSessionWipeWait{30000};
void set_session_wipe_wait(Millis bound);
Millis session_wipe_wait();

// Removes every "mail-cache-*" file and "mail-attach-*" directory of the data directory except
// the open database's (after wipe_current none is open). Holds the Write lane for it.
void wipe_unopened(const Context& ctx, MailCache& cache, const std::filesystem::path& data_dir);

// Once per signed-in period (the flag `mail_session_swept`) and only once the cache has the
// store key: removes other users' databases and attachment directories from the data
// directory, empties "open-tmp" and "oversize" of the user's attachment directory and removes
// its partial downloads (plain bytes, whatever their age), leaving the files a running
// transfer claims (LiveTransfer), and removes the attachment files no row names and the rows
// whose file is gone (sweep_unreferenced). Holds the Write lane; `ctx` bounds both the wait
// for it and the walk. Errors are ignored.
void mail_session_sweep_once(const Context& ctx, app::AppState& state, const std::filesystem::path& data_dir,
                             const std::filesystem::path& user_db, const std::filesystem::path& user_attach_dir);
// Runs mail_session_sweep_once on the blocking pool, so that the read that asks for it
// answers first; nothing when the period's sweep has run or the key is not there yet.
void start_session_sweep(app::AppState& state, const std::filesystem::path& data_dir,
                         const std::filesystem::path& user_db, const std::filesystem::path& user_attach_dir);
// Waits for the sweep started last (tests, and a caller that must know it has run).
void wait_session_sweep();
// Called by a started sweep before it begins (tests hold it there); none by default.
void set_session_sweep_gate(std::function<void()> gate);

}  // namespace mvx::mail
