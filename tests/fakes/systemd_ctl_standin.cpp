// The stand-in systemctl. Every run appends its arguments, joined by
// spaces, to systemctl.calls beside itself, then its verb's row answers:
//   stop   nothing more
//   show   prints systemctl.show and exits with the "showExit=N" of
//          systemctl.scenario (0 without one)
// Any other verb exits 1.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> scenario(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::istringstream in(slurp(dir + "/systemctl.scenario"));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

using Verb = std::function<int(const std::string& dir, const std::vector<std::string>& args)>;

const std::map<std::string, Verb>& verbs() {
  static const std::map<std::string, Verb> table = {
      {"stop", [](const std::string&, const std::vector<std::string>&) { return 0; }},
      {"show",
       [](const std::string& dir, const std::vector<std::string>&) {
         std::cout << slurp(dir + "/systemctl.show");
         auto sc = scenario(dir);
         return sc.contains("showExit") ? std::atoi(sc["showExit"].c_str()) : 0;
       }},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string dir = self.substr(0, self.rfind('/'));
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  std::ofstream(dir + "/systemctl.calls", std::ios::app) << line << "\n";
  auto verb = args.empty() ? verbs().end() : verbs().find(args.front());
  if (verb == verbs().end()) return 1;
  return verb->second(dir, args);
}
