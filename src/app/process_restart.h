// Restarting the application in place: after the event loop has ended and the same teardown
// as quitting has run, the process replaces its own image with the program file again, with
// the argument list it was started with and its current environment. The process id stays;
// every descriptor beyond standard input, output and error closes on the way (the store
// lock's among them), so the new image starts as a fresh launch would.
//
//   const auto args = launch_arguments(argc, argv);   // before the event loop may touch argv
//   ... the loop ends with a restart requested, the quit teardown runs ...
//   std::string why = restart_process(args);          // returns only when exec failed
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mvx::app {

inline constexpr const char* kSelfExe = "/proc/self/exe";

// A copy of argv[0..argc) without the application's own links (morvex:… and the sign-in
// return's scheme): a launch handed a link to open delivers it once, and a restart must not
// deliver it again.
std::vector<std::string> launch_arguments(int argc, char** argv);

// The program file to run again, from the text of the /proc/self/exe link: the file it names
// when that is still an executable file (a binary replaced on disk since the start, as a
// package update or a rebuild does, shows as "<path> (deleted)": the new file at that path
// runs), otherwise /proc/self/exe itself (the running image). `executable` tells whether a
// path is an executable regular file.
std::string restart_program_from(std::string_view link_text, const std::function<bool(const std::string&)>& executable);
// The same over the live link.
std::string restart_program();

// Marks every descriptor above standard error close-on-exec.
void close_descriptors_on_exec();

// Closes the old image's descriptors (above) and executes restart_program() with `argv` and
// the current environment. Returns only when that failed, with the system's error text.
std::string restart_process(const std::vector<std::string>& argv);

}  // namespace mvx::app
