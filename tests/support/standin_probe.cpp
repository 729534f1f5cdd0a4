// The stand-in probe of tests/infra/test_stack_cleanup.py: starts the translation stand-in the
// way the C++ tests start theirs (tests/support/standin_process.h), writes "PID URL" of the
// server to the file named by its argument, then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/standin_process.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PID_FILE\n", argv[0]);
    return 2;
  }
  mvx::testutil::StandinProcess standin("translation_standin/standin.py");
  if (standin.url().empty()) {
    std::fprintf(stderr, "the stand-in printed no URL\n");
    return 1;
  }
  {
    std::ofstream out(std::string(argv[1]) + ".tmp");
    out << standin.pid() << ' ' << standin.url() << '\n';
  }
  std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
  for (;;) ::pause();
}
