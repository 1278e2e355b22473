// The stand-in systemctl. Every run appends its arguments, joined by
// spaces, to systemctl.calls beside itself, and its environment, one entry a
// line followed by an empty line, to systemctl.env; then its verb's row
// answers. The optional systemctl.scenario holds "<verb>Exit=N" (end with N
// after the verb's output), "<verb>SleepMs=N" (sleep first, so that only a
// kill ends it early).
//   show   prints systemctl.show when it exists (a scripted answer), else
//          the asked -p properties of the unit in the order asked, from
//          <unit>.state beside itself (inactive, dead, MainPID 0, success
//          when there is none)
//   start  runs the ExecStart= of the unit file <unit> beside itself under a
//          detached runner: the runner records the service as active with
//          its MainPID, reaps it, then records it inactive (or failed) with
//          MainPID 0 and its exit in <unit>.exit; start returns once the
//          service runs
//          the runner keeps the pid of a service it has not reaped in
//          <unit>.running; when <unit>.cgroup lies beside itself (only a
//          test's private mount namespace puts one there), the service
//          reads that file as its own /proc/<pid>/cgroup, bound there
//          before it execs, as if systemd had put it in the unit's group
//          with "requires=1" in the scenario, the units the unit file names
//          in Requires= lines run first, one after the other, each to its
//          end as a oneshot unit does under After=, unless recorded active:
//          one that ends with 0 is recorded active (RemainAfterExit), any
//          other end records it failed and fails this start (exit 1)
//   stop   sends SIGTERM to the recorded MainPID when a runner runs it, and
//          waits up to 10 s for the runner to record its end; without a
//          MainPID, nothing more
//   enable --now  marks the unit enabled (<unit>.enabled), then starts it
//          unless it is active
//   is-enabled --quiet  succeeds only for an enabled unit
//   daemon-reload succeeds
// Any other verb exits 1.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::map<std::string, std::string> scenario(const std::string& dir) {
  return keyValues(slurp(dir + "/systemctl.scenario"));
}

std::map<std::string, std::string> unitState(const std::string& dir, const std::string& unit) {
  std::map<std::string, std::string> state = {
      {"ActiveState", "inactive"}, {"SubState", "dead"}, {"MainPID", "0"}, {"Result", "success"}};
  for (auto& [k, v] : keyValues(slurp(dir + "/" + unit + ".state"))) state[k] = v;
  return state;
}

// Replaced whole, so that a reader never sees half a state.
void writeState(const std::string& dir, const std::string& unit, const std::string& active,
                const std::string& sub, long pid, const std::string& result) {
  const std::string path = dir + "/" + unit + ".state";
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::ofstream(tmp, std::ios::trunc) << "ActiveState=" << active << "\nSubState=" << sub
                                      << "\nMainPID=" << pid << "\nResult=" << result << "\n";
  std::rename(tmp.c_str(), path.c_str());
}

std::vector<std::string> execStart(const std::string& unitText) {
  std::istringstream in(unitText);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    std::istringstream words(line.substr(10));
    std::vector<std::string> argv;
    for (std::string w; words >> w;) {
      // A generated unit quotes its paths; none of them holds a space.
      if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
      argv.push_back(w);
    }
    return argv;
  }
  return {};
}

// The runner: starts the service, records it, reaps it and records its end.
[[noreturn]] void runService(const std::string& dir, const std::string& unit, std::vector<std::string> argv) {
  const int out =
      ::open((dir + "/" + unit + ".output").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t service = ::fork();
  if (service == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    const std::string group = dir + "/" + unit + ".cgroup";
    if (::access(group.c_str(), F_OK) == 0 &&
        ::mount(group.c_str(), "/proc/self/cgroup", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(126);
    }
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* env[] = {path, nullptr};
    ::execve(cargv[0], cargv.data(), env);
    ::_exit(127);
  }
  std::ofstream(dir + "/" + unit + ".running", std::ios::trunc) << service << "\n";
  writeState(dir, unit, "active", "running", service, "success");
  // <unit>.running goes before the service is reaped: while it is a zombie
  // its pid cannot name another process, so whoever opened a pidfd for it
  // and then still finds it there signals this service and no reused pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(service), &info, WEXITED | WNOWAIT) < 0) {
  }
  int status = 0;
  if (info.si_code == CLD_EXITED) {
    status = (info.si_status & 0xff) << 8;
  } else {
    status = info.si_status & 0x7f;
  }
  ::unlink((dir + "/" + unit + ".running").c_str());
  const bool clean =
      (WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  std::ofstream(dir + "/" + unit + ".exit", std::ios::trunc)
      << (WIFEXITED(status) ? "exit=" + std::to_string(WEXITSTATUS(status))
                            : "signal=" + std::to_string(WTERMSIG(status)))
      << "\n";
  writeState(dir, unit, clean ? "inactive" : "failed", clean ? "dead" : "failed", 0,
             clean ? "success" : "exit-code");
  while (::waitpid(service, &status, 0) < 0) {
  }
  ::_exit(0);
}

std::vector<std::string> required(const std::string& unitText) {
  std::istringstream in(unitText);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Requires=", 0) == 0) out.push_back(line.substr(9));
  }
  return out;
}

// Runs a required oneshot unit to its end and records how it ended.
bool runRequired(const std::string& dir, const std::string& unit) {
  if (unitState(dir, unit)["ActiveState"] == "active") return true;
  std::vector<std::string> argv = execStart(slurp(dir + "/" + unit));
  if (argv.empty()) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open((dir + "/" + unit + ".output").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* env[] = {path, nullptr};
    ::execve(cargv[0], cargv.data(), env);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  writeState(dir, unit, succeeded ? "active" : "failed", succeeded ? "exited" : "failed", 0,
             succeeded ? "success" : "exit-code");
  return succeeded;
}

int start(const std::string& dir, const std::string& unit) {
  std::vector<std::string> argv = execStart(slurp(dir + "/" + unit));
  if (argv.empty()) return 5;
  if (scenario(dir)["requires"] == "1") {
    for (const std::string& dependency : required(slurp(dir + "/" + unit))) {
      if (!runRequired(dir, dependency)) return 1;
    }
  }
  // The end of an earlier run is no answer to this start.
  ::unlink((dir + "/" + unit + ".state").c_str());
  ::unlink((dir + "/" + unit + ".exit").c_str());
  pid_t first = ::fork();
  if (first == 0) {
    // The caller captures this program's outputs: the runner must not hold
    // them open after start returns.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::setsid();
    if (::fork() == 0) runService(dir, unit, std::move(argv));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(first, &status, 0);
  for (int i = 0; i < 1000; ++i) {
    if (unitState(dir, unit)["MainPID"] != "0" || !slurp(dir + "/" + unit + ".exit").empty()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 6;
}

// Signals pid only while it is the service a runner started and has not
// reaped: tests write made-up MainPIDs, and a pid that ended may name another
// process by now.
void signalRecorded(const std::string& dir, const std::string& unit, long pid, int sig) {
  auto running = [&] { return std::atol(slurp(dir + "/" + unit + ".running").c_str()) == pid; };
  if (!running()) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
  if (fd < 0) return;
  if (running()) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0U);
  ::close(fd);
}

int stop(const std::string& dir, const std::string& unit) {
  const long pid = std::atol(unitState(dir, unit)["MainPID"].c_str());
  if (pid <= 0) return 0;
  signalRecorded(dir, unit, pid, SIGTERM);
  for (int i = 0; i < 1000; ++i) {
    if (unitState(dir, unit)["MainPID"] == "0") return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 7;
}

int show(const std::string& dir, const std::vector<std::string>& args) {
  std::ifstream scripted(dir + "/systemctl.show", std::ios::binary);
  if (scripted) {
    std::cout << slurp(dir + "/systemctl.show");
    return 0;
  }
  if (args.size() < 2) return 1;
  auto state = unitState(dir, args[1]);
  for (std::size_t i = 2; i + 1 < args.size(); ++i) {
    if (args[i] == "-p") std::cout << args[i + 1] << "=" << state[args[i + 1]] << "\n";
  }
  return 0;
}

using Verb = std::function<int(const std::string& dir, const std::vector<std::string>& args)>;

const std::map<std::string, Verb>& verbs() {
  static const std::map<std::string, Verb> table = {
      {"stop", [](const std::string& dir,
                  const std::vector<std::string>& args) { return args.size() < 2 ? 0 : stop(dir, args[1]); }},
      {"start",
       [](const std::string& dir, const std::vector<std::string>& args) {
         return args.size() < 2 ? 1 : start(dir, args[1]);
       }},
      {"show", show},
      {"enable",
       [](const std::string& dir, const std::vector<std::string>& args) {
         if (args.size() != 3 || args[1] != "--now") return 1;
         std::ofstream(dir + "/" + args[2] + ".enabled", std::ios::trunc) << "enabled\n";
         // A unit that runs already is left running, as systemd does.
         if (unitState(dir, args[2])["ActiveState"] == "active") return 0;
         return start(dir, args[2]);
       }},
      {"is-enabled",
       [](const std::string& dir, const std::vector<std::string>& args) {
         return args.size() == 3 && args[1] == "--quiet" && std::ifstream(dir + "/" + args[2] + ".enabled")
                    ? 0
                    : 1;
       }},
      {"daemon-reload",
       [](const std::string&, const std::vector<std::string>& args) { return args.size() == 1 ? 0 : 1; }},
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
  {
    std::ofstream env(dir + "/systemctl.env", std::ios::app);
    for (char** e = environ; *e != nullptr; ++e) env << *e << "\n";
    env << "\n";
  }
  auto verb = args.empty() ? verbs().end() : verbs().find(args.front());
  if (verb == verbs().end()) return 1;
  auto sc = scenario(dir);
  if (sc.contains(args.front() + "SleepMs")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(sc[args.front() + "SleepMs"].c_str())));
  }
  int code = verb->second(dir, args);
  std::cout.flush();
  if (sc.contains(args.front() + "Exit")) return std::atoi(sc[args.front() + "Exit"].c_str());
  return code;
}
