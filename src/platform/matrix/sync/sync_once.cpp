/*
 * Builds the query of one classic sync request, sends it through the caller's client and hands the
 * parsed object back, keeping no state between calls.
 */
#include "platform/matrix/sync/sync_once.h"

namespace mvx::matrix::sync {

Query sync_once_query(const SyncOnceOptions& options) {
  Query q;
  q.emplace_back("timeout", std::to_string(options.timeout.count()));
  if (options.filter) q.emplace_back("filter", *options.filter);
  if (options.set_presence) q.emplace_back("set_presence", *options.set_presence);
  if (options.since) q.emplace_back("since", *options.since);
  if (options.full_state) q.emplace_back("full_state", "true");
  return q;
}

Result<Json> sync_once(const Context& ctx, Client& client, const SyncOnceOptions& options) {
  ApiRequest req;
  req.path = {"_matrix", "client", "v3", "sync"};
  req.query = sync_once_query(options);
  req.max_body_bytes = options.max_answer_bytes;
  auto resp = MVX_TRY(client.send(ctx, req));
  auto body = MVX_TRY(parse_json(resp.body, "sync"));
  // Valid JSON can still be an array or a bare number; refusing those here lets callers look up
  // members without checking the root.
  if (!body.is_object()) return Error(ErrorKind::Parse, "sync: the answer is not a JSON object");
  return body;
}

}  // namespace mvx::matrix::sync
