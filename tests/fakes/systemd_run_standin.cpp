// The stand-in systemd-run of the readback tests. It keeps beside itself:
//   systemd-run.args      the last run's arguments, one a line
//   systemd-run.scenario  optional "exit=N": end with N instead of starting
// Then it does what the transient service would: it drops to the User= and
// Group= of its properties and execs the command after "--" in
// WorkingDirectory=, with exactly the Environment= entries and its own
// standard input and outputs, so a time limit ends the command itself.

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string property(const std::vector<std::string>& args, const std::string& key) {
  std::string prefix = "--property=" + key + "=";
  for (const std::string& a : args) {
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string dir = self.substr(0, self.rfind('/'));
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream log(dir + "/systemd-run.args", std::ios::trunc);
    for (const std::string& a : args) log << a << "\n";
  }
  std::ifstream scenario(dir + "/systemd-run.scenario");
  for (std::string line; std::getline(scenario, line);) {
    if (line.rfind("exit=", 0) == 0) return std::atoi(line.c_str() + 5);
  }
  std::size_t dash = 0;
  while (dash < args.size() && args[dash] != "--") ++dash;
  if (dash + 1 >= args.size()) return 2;
  std::vector<std::string> env;
  std::istringstream assignments(property(args, "Environment"));
  for (std::string entry; assignments >> entry;) env.push_back(entry);
  auto gid = static_cast<gid_t>(std::stoul(property(args, "Group")));
  auto uid = static_cast<uid_t>(std::stoul(property(args, "User")));
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 3;
  if (::chdir(property(args, "WorkingDirectory").c_str()) != 0) return 4;
  std::vector<char*> cargv;
  for (std::size_t i = dash + 1; i < args.size(); ++i) cargv.push_back(args[i].data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  ::execve(cargv[0], cargv.data(), cenv.data());
  std::perror("execve");
  return 5;
}
