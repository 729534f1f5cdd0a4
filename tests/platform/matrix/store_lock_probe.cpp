// Helper process for lock tests: tries to open the store (or build a client) in argv[1].
// Exit codes: 0 opened, 3 refused as busy with a text containing "lock", 4 another error.
#include <cstdio>
#include <string>

#include "platform/matrix/client.h"
#include "platform/matrix/store.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto ctx = mvx::Context::background().with_timeout(std::chrono::seconds(10));
  mvx::Status status = mvx::ok_status();
  if (argc > 2 && std::string(argv[2]) == "client") {
    auto client = mvx::matrix::Client::build(ctx, {.homeserver_url = "http://127.0.0.1:1", .store_dir = argv[1]});
    if (!client) status = client.error();
  } else {
    auto store = mvx::matrix::Store::open(ctx, argv[1], std::nullopt);
    if (!store) status = store.error();
  }
  if (status.ok()) return 0;
  std::fprintf(stderr, "%s\n", status.error().message.c_str());
  if (status.error().kind == mvx::ErrorKind::Busy && status.error().message.find("lock") != std::string::npos)
    return 3;
  return 4;
}
