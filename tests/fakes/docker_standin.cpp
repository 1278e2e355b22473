// The stand-in Docker client of the legacy tests. Beside the path it was run
// under it keeps:
//   docker.calls     one line per run: the arguments, joined by spaces
//   docker.env       the environment of the last run, one entry a line
//   docker.stdin     the last run's standard input: "pipe:<bytes>" or "other"
//   inspect-<id>.json  read by `container inspect <id>`; no file: exit 1
//   docker.scenario  optional "key=value" lines: delayMs, stdoutBytes,
//                    stderrBytes (that many bytes written instead of the
//                    usual answer) and exit (the status of every run)

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string slurp(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found != nullptr) *found = in.good();
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, long long> scenario(const std::string& dir) {
  std::map<std::string, long long> out;
  std::istringstream in(slurp(dir + "/docker.scenario"));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
  }
  return out;
}

void record(const std::string& dir, int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  std::ofstream(dir + "/docker.calls", std::ios::app) << line << "\n";
  std::ofstream env(dir + "/docker.env", std::ios::trunc);
  for (char** e = environ; *e != nullptr; ++e) env << *e << "\n";
  struct stat st {};
  std::string input = "other";
  if (::fstat(0, &st) == 0 && S_ISFIFO(st.st_mode))
    input = "pipe:" + std::to_string(slurp("/dev/stdin").size());
  std::ofstream(dir + "/docker.stdin", std::ios::trunc) << input;
}

void emit(int fd, long long bytes) {
  std::string chunk(65536, 'x');
  while (bytes > 0) {
    auto n = static_cast<std::size_t>(std::min<long long>(bytes, static_cast<long long>(chunk.size())));
    ssize_t w = ::write(fd, chunk.data(), n);
    if (w <= 0) return;
    bytes -= w;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string dir = self.substr(0, self.rfind('/'));
  record(dir, argc, argv);
  auto sc = scenario(dir);
  if (sc.contains("delayMs")) std::this_thread::sleep_for(std::chrono::milliseconds(sc["delayMs"]));
  int status = sc.contains("exit") ? static_cast<int>(sc["exit"]) : 0;
  if (sc.contains("stdoutBytes") || sc.contains("stderrBytes")) {
    emit(1, sc["stdoutBytes"]);
    emit(2, sc["stderrBytes"]);
    return status;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string id = args.empty() ? std::string() : args.back();
  if (args.size() >= 2 && args[args.size() - 2] == "inspect") {
    bool found = false;
    std::string doc = slurp(dir + "/inspect-" + id + ".json", &found);
    if (!found) {
      std::cerr << "Error: No such container: " << id << "\n";
      return 1;
    }
    std::cout << doc;
    return status;
  }
  std::cout << id << "\n";
  return status;
}
