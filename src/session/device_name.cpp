/*
 * Builds the device name from the output of a child program. The runner collects standard output
 * through a pipe, the bytes are made valid UTF-8 and then trimmed, and an empty or failed answer
 * moves on to the next source. Decoding has to precede trimming, because the trimmer expects valid
 * sequences.
 */
#include "session/device_name.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace mvx::session {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t valid_seq(std::string_view s, size_t i) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
  // break the range checks.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if ((c >> 4) == 0xE) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) >> 6) != 2) return 0;
    // Each continuation byte adds six bits: E2 80 94 gives 0x2, then 0x80, then 0x2014, the em
    // dash.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above 0x10FFFF, which the lead byte alone does
  // not exclude.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// Does no checking of its own; n must be the length valid_seq returned, or 1 to get the raw byte.
uint32_t decode_at(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (n == 1) return b(i);
  uint32_t cp = b(i) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = valid_seq(bytes, i);
    // Only one byte is skipped, so a broken sequence can yield several replacements: E2 82 41
    // becomes two U+FFFD followed by "A".
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string trim_unicode_space(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> chars;  // (offset, length)
  for (size_t i = 0; i < text.size();) {
    size_t n = valid_seq(text, i);
    // A length of 0 would keep the loop from advancing, so an invalid byte counts as one
    // character.
    if (n == 0) n = 1;
    chars.emplace_back(i, n);
    i += n;
  }
  size_t first = 0, last = chars.size();
  while (first < last && is_space(decode_at(text, chars[first].first, chars[first].second))) ++first;
  while (last > first && is_space(decode_at(text, chars[last - 1].first, chars[last - 1].second))) --last;
  if (first == last) return {};
  size_t begin = chars[first].first;
  size_t end = chars[last - 1].first + chars[last - 1].second;
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> run_program(const std::string& program, const std::vector<std::string>& args) {
  int pipefd[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 makes on
  // standard output does not inherit the flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::nullopt;
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    // The time left is recomputed each round, so a program that keeps printing in small pieces
    // cannot extend the five seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means every write end is closed. That can only happen because the parent closed its own
    // copy right after the spawn.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  // The child is killed before waitpid, which would otherwise block on a program that is still
  // running; waiting then reaps it. Output gathered before a time-out is discarded.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string build_device_display_name_with(const ProgramRunner& run) {
  auto name_from = [](const std::optional<std::string>& out) -> std::optional<std::string> {
    if (!out) return std::nullopt;
    std::string name = trim_unicode_space(utf8_lossy(*out));
    if (name.empty()) return std::nullopt;
    return name;
  };
  // Where scutil is missing the runner returns nothing and hostname is tried. An output of
  // "Studio\n" gives "Studio — Morvex".
  auto name = name_from(run("scutil", {"--get", "ComputerName"}));
  if (!name) name = name_from(run("hostname", {}));
  return (name ? *name : std::string("Desktop")) + " — Morvex";
}

std::string build_device_display_name() { return build_device_display_name_with(run_program); }

}  // namespace mvx::session
