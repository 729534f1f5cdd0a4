// One request's stream over an H2Connection, seen from the caller's thread: waits for the
// answer, takes its body piece by piece into memory (decoded from its content coding there),
// a file or the caller's sink (all on this thread), and ends the stream with RST_STREAM on
// cancel, time-out, stall, a body past its bound, a head naming more than five codings or a
// sink that wants no more, and on any other way out. Cancel, deadline and stall are looked at
// on every turn, also while bytes keep arriving for a reader slower than the peer. Errors read
// as those of the curl path, with one more: a coded body read into memory that ends before its
// coding does (curl hands over what it decoded).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/http/content_decoder.h"
#include "platform/http/error_text.h"
#include "platform/http/h2_pool.h"

namespace mvx::http::detail {

namespace {

constexpr size_t kMaxErrorBodyBytes = 1 << 20;  // error answers kept while streaming to a file
constexpr uint32_t kRefusedStream = 0x7;         // RST_STREAM / GOAWAY: not processed
constexpr std::string_view kCutCodedBody =
    "Error while processing content unencoding: the coded body ended before its coding did";

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start).count();
}

std::optional<uint64_t> announced_length(const Headers& headers) {
  for (const auto& [name, value] : headers)
    if (name == "content-length") {
      char* endp = nullptr;
      unsigned long long n = std::strtoull(value.c_str(), &endp, 10);
      if (endp != value.c_str() && *endp == '\0') return n;
    }
  return std::nullopt;
}

}  // namespace

Result<Response> H2Pool::transfer(const Context& ctx, const Request& req, H2Connection& conn,
                                  const std::shared_ptr<H2Stream>& s, std::optional<Clock::time_point> end,
                                  Clock::time_point start, const BodyTarget& target, bool& refused) {
  refused = false;
  const bool in_memory = target.file == nullptr && target.sink == nullptr;
  const uint64_t max_body = req.max_body_bytes.value_or(m_options.max_body_bytes);
  const std::optional<uint64_t> max_file = req.max_body_bytes;
  std::string body;
  // What the stream received, taken from it in one swap; the two buffers change places at
  // every take, so a long body is not a fresh allocation (and fresh pages) per piece.
  std::string chunk;
  uint64_t written = 0;
  std::unique_ptr<ContentDecoder> decoder;  // of a body read into memory, made with its head

  std::atomic<bool> cancelled{false};
  auto guard = ctx.on_cancel([&] {
    cancelled = true;
    { std::lock_guard g(conn.mu); }
    s->cv.notify_all();
  });

  std::unique_lock lk(conn.mu);
  // However the call leaves (an answer, an error or an exception), the stream ends with it: the
  // I/O thread reads the caller's upload in place and must not once the caller may free it.
  struct ResetOnExit {
    H2Connection& conn;
    std::unique_lock<std::mutex>& lk;
    const std::shared_ptr<H2Stream>& s;
    ~ResetOnExit() {
      if (!lk.owns_lock()) lk.lock();
      conn.reset(s);
    }
  } reset_on_exit{conn, lk, s};
  auto stop = [&] { conn.reset(s); };
  auto got_status = [&] { return s->status != 0; };
  auto fail = [&](ErrorKind kind, std::string_view detail) {
    return request_error(kind, got_status(), req.url, detail);
  };
  auto too_large = [&](uint64_t limit, uint64_t announced) {
    stop();
    return too_large_error(got_status(), s->status, req.url, limit, announced);
  };
  auto answer = [&]() -> Result<Response> {
    Response resp;
    resp.status = s->status;
    resp.headers = std::move(s->headers);
    resp.body = std::move(body);
    if (req.fail_on_status && (resp.status < 200 || resp.status > 299))
      return status_error(resp.status, "", std::move(resp.body));
    return resp;
  };
  auto aborted = [&]() -> Result<Response> {
    stop();
    return with_context(cancelled_error(),
                        Error(ErrorKind::Generic, fmt::format("request for url ({}) aborted", display_url(req.url))));
  };
  auto timed_out = [&]() -> Result<Response> {
    stop();
    return with_context(timeout_error(),
                        fail(ErrorKind::Transport, fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                                               ms_since(start), s->received)));
  };
  // Asked between the pieces of work done unlocked (decoding above all), which a peer can
  // make long out of few bytes.
  auto must_stop = [&] { return cancelled || ctx.cancelled() || (end && Clock::now() >= *end); };
  // When the caller last took bytes: a reader slower than the peer takes what arrived long
  // ago, and its stall time runs from there, as on the curl path (which counts the bytes its
  // reader is handed).
  Clock::time_point last_taken = start;

  for (;;) {
    const bool ok_status = s->status >= 200 && s->status <= 299;
    if (target.sink && s->head_done && !ok_status) {
      stop();  // the body of an answer outside 2xx is not read
      return answer();
    }
    if (in_memory && s->head_done && !decoder) {
      // A coded body's length says nothing of its decoded size: only decoded bytes count.
      std::string coding;
      for (const auto& [name, value] : s->headers)
        if (name == "content-encoding") coding += (coding.empty() ? "" : ",") + value;
      decoder = std::make_unique<ContentDecoder>(coding);
      if (!decoder->error().empty()) {
        stop();
        return fail(ErrorKind::Transport, decoder->error());
      }
      auto total = announced_length(s->headers);
      // (A head that ended the stream, as the answer to HEAD, brings no body to bound.)
      const bool body_comes = s->received > 0 || !s->remote_ended;
      if (coding.empty() && total && *total > max_body && body_comes) return too_large(max_body, *total);
      // A length within the bound is room made once, with the spare bytes a JSON reader needs
      // to parse the body where it lies, as on the curl path.
      if (coding.empty() && total && *total > 0 && body_comes) body.reserve(static_cast<size_t>(*total) + kBodySpareBytes);
    }
    if (s->closed && s->data.empty()) {
      if (s->failure) return fail(ErrorKind::Transport, *s->failure);
      if (s->head_refused) return fail(ErrorKind::Transport, *s->head_refused);
      if (!s->remote_ended || !s->head_done) {
        if (s->reset_code == kRefusedStream && s->status == 0) {
          // Not processed by the server (RST_STREAM REFUSED_STREAM, or above a GOAWAY's last
          // stream): safe to send again when nothing of an answer came.
          refused = s->received == 0;
          return fail(ErrorKind::Transport, "the server did not process the request (stream refused)");
        }
        return fail(ErrorKind::Transport, fmt::format("stream closed by the server before the answer ended "
                                                      "(HTTP/2 error code {})", s->reset_code));
      }
      // A coded body must end where its coding ends: a cut one decodes piece by piece without
      // an error, and would otherwise pass as a shorter (or empty) answer.
      if (decoder && s->received > 0 && !decoder->finished() && (ok_status || !req.fail_on_status))
        return fail(ErrorKind::Transport, kCutCodedBody);
      return answer();
    }
    // Cancel, deadline and stall are looked at on every turn, whatever arrived meanwhile: a
    // peer that keeps a slow reader busy does not hold the request past them.
    if (cancelled || ctx.cancelled()) return aborted();
    const auto now = Clock::now();
    if (end && now >= *end) return timed_out();
    std::optional<Clock::time_point> stall_at;
    if (req.stall_timeout) {
      stall_at = std::max(s->last_activity, last_taken) + *req.stall_timeout;
      if (now >= *stall_at) {
        stop();
        return with_context(timeout_error(),
                            fail(ErrorKind::Transport, fmt::format("no data received for {} ms", req.stall_timeout->count())));
      }
    }
    if (!s->data.empty()) {
      chunk.clear();
      chunk.swap(s->data);
      last_taken = now;
      lk.unlock();
      // The caller's sink, the file and the bounds run here, without the connection's lock.
      std::optional<Result<Response>> outcome;
      bool end_quietly = false;
      if (in_memory) {
        bool over = false;
        auto decoded = decoder->write(
            chunk,
            [&](std::string_view piece) {
              if (piece.size() > max_body - body.size()) {
                over = true;
                return false;
              }
              // A body of unknown length grows by half again, not double: at its end it holds at
              // most a third of spare room where doubling may leave as much as it holds (a sync
              // answer is parsed while the next one arrives); still room for a reader's padding.
              if (body.size() + piece.size() > body.capacity())
                body.reserve(std::max(body.size() + piece.size() + kBodySpareBytes, body.capacity() / 2 * 3));
              body += piece;
              return true;
            },
            must_stop);
        if (over) {
          lk.lock();
          return too_large(max_body, 0);
        }
        if (decoded == ContentDecoder::Outcome::Failed) {
          lk.lock();
          stop();
          return fail(ErrorKind::Transport, decoder->error());
        }
        if (decoded == ContentDecoder::Outcome::Stopped) {
          // Cut off by the cancel or the deadline; the rest of the piece is not decoded.
          lk.lock();
          return cancelled || ctx.cancelled() ? aborted() : timed_out();
        }
      } else if (!ok_status) {
        if (body.size() < kMaxErrorBodyBytes) body.append(chunk, 0, std::min(chunk.size(), kMaxErrorBodyBytes - body.size()));
      } else if (max_file && chunk.size() > *max_file - written) {
        lk.lock();
        return too_large(*max_file, 0);
      } else if (target.sink) {
        bool more = false;
        try {
          more = (*target.sink)(std::string_view(chunk));
        } catch (...) {
          outcome = Result<Response>(Error(ErrorKind::Generic, "download aborted by its data callback"));
        }
        if (!outcome && !more) end_quietly = true;
        written += chunk.size();
      } else {
        if (std::fwrite(chunk.data(), 1, chunk.size(), target.file) != chunk.size()) {
          int err = errno ? errno : EIO;
          outcome = Result<Response>(Error(ErrorKind::Io, "cannot write the downloaded file")
                                         .caused_by(Error(ErrorKind::Io, std::system_category().message(err))));
        } else {
          written += chunk.size();
          if (target.progress && *target.progress) {
            std::optional<uint64_t> total;
            {
              std::lock_guard g(conn.mu);
              total = announced_length(s->headers);
            }
            try {
              (*target.progress)(written, total.value_or(0));
            } catch (...) {
              outcome = Result<Response>(Error(ErrorKind::Generic, "download aborted by its progress callback"));
            }
          }
        }
      }
      lk.lock();
      conn.consumed(s, chunk.size());
      if (outcome) {
        stop();
        return std::move(*outcome);
      }
      if (end_quietly) {
        stop();
        return answer();
      }
      continue;
    }
    Clock::time_point until = now + std::chrono::seconds(5);
    if (end) until = std::min(until, *end);
    if (stall_at) until = std::min(until, *stall_at);
    s->cv.wait_until(lk, until);
  }
}

}  // namespace mvx::http::detail
