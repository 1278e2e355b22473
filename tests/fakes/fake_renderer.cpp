// The stand-in renderer the Viewer tests install as bin/zorv-webview and
// bin/zorv-hmi. It prints what it was started with as one JSON line, then does
// what the `renderer-scenario` file in its --state directory says:
//   exit <code> <delay-ms>   exit with code after the delay
//   ignore-term              ignore SIGTERM and run until killed; once the
//                            signal is ignored, an empty file
//                            renderer-ignores-term in the state directory
//                            tells the test so
//   (no file, or anything else) run until a signal ends it

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/json_text.hpp"

extern char** environ;

namespace {

using zorv::fakes::jsonQuote;

std::string list(const std::vector<std::string>& items) { return zorv::fakes::jsonList(items, jsonQuote); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<std::string> fds;
  for (int fd = 0; fd <= 9; ++fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec) fds.push_back(std::to_string(fd) + "=" + target.string());
  }
  std::string state;
  for (int i = 1; i + 1 < argc; ++i) {
    if (args[i] == "--state") state = args[i + 1];
  }
  const std::string line =
      "{\"argv\":" + list(args) + ",\"cwd\":" + jsonQuote(std::filesystem::current_path().string()) +
      ",\"env\":" + list(env) + ",\"fds\":" + list(fds) + ",\"uid\":" + std::to_string(::geteuid()) + "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  std::ifstream in(state + "/renderer-scenario");
  std::string word;
  in >> word;
  if (word == "exit") {
    int code = 0;
    int delayMs = 0;
    in >> code >> delayMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return code;
  }
  if (word == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    std::ofstream(state + "/renderer-ignores-term").flush();
  }
  for (;;) ::pause();
}
