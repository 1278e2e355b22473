// Runs the Viewer's loop as a program of its own, so tests start it under
// the desktop account as `view` would: each status line goes to standard
// error, and the first SIGTERM cancels the run.
//   zorv-viewer-harness <enrollment> <state directory> <development 0|1> <poll ms>
// The last line is "result: ok" or "result: <error>"; the exit code 0 or 1.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "runtime/manager/supervision/viewer_linux.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <enrollment> <state> <development 0|1> <poll ms>\n", argv[0]);
    return 2;
  }
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  auto [ctx, cancel] = zorv::Context::background().withCancel();
  std::thread([&term, cancel = cancel] {
    int sig = 0;
    sigwait(&term, &sig);
    cancel();
  }).detach();

  auto report = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  zorv::Status st = zorv::manager::RunViewer(ctx, argv[1], argv[2], std::string(argv[3]) == "1",
                                             std::chrono::milliseconds(std::atoll(argv[4])), report);
  std::fprintf(stderr, "result: %s\n", st ? "ok" : st.error().text().c_str());
  std::fflush(stderr);
  // The signal thread may still wait: leave without unwinding it.
  std::_Exit(st ? 0 : 1);
}
