// What the mail database's work leaves in memory is given back once the database has been
// left alone for a while: the connection's page cache (up to 16 MiB of decrypted pages), the
// buffers of the parser kept for list pages, and the free pages the heap keeps for the process.
//
//   note_mail_db_use(cache);          // DbAccess does it as it ends: each use restarts the wait
//   release_mail_memory(ctx, cache);  // what the wait ends with, under the Read lane
//
// The wait runs on the blocking pool, one at a time per cache; the cache aborts and joins it
// as it goes (IdleRelease). Reads after a release fetch their pages from the file again.
#pragma once

#include <chrono>

#include "mail/mail_cache.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

// Restarts the idle time of the cache's database; starts the wait for it when none runs.
void note_mail_db_use(MailCache& cache);

// Gives back the page cache of the open database (if any), the kept page parser's buffers and
// the heap's free pages. Waits for the Read lane and the connection under ctx.
Status release_mail_memory(const Context& ctx, MailCache& cache);

}  // namespace mvx::mail
