// A stand-in for the Runtime backend: serves the Manager's loopback control
// API under the per-launch secret, holds the Runtime owner lock while it
// runs and reports what it was started with and what it was asked.
//
//   zorv-runtime run --data-root <dir> --port <port> --no-tray [...]
//
// <data root>/fake-scenario.txt, optional, holds "key=value" lines:
//   projectId, buildId, protocolVersion   the identity it reports
//   productionReady=false                 report a pilot backend
//   statusDelayMs=N                       answer status N ms late
//   statusHoldAfterFirst=<name>           answer every status after the
//                                         first only once <data root>/<name>
//                                         exists (a minute at most)
//   refuse.<action>=<status> <body>       answer the action with that reply
//   refuseFirst.<action>=<status> <body>  the same, for its first request only
//   readyToStop=false                     drain without being ready to stop
//   shutdownIgnored=true                  acknowledge shutdown but keep running
//   exitAfterShutdown=N                   exit with N after a shutdown
//   shutdownDelayMs=N                     stop serving N ms after a shutdown
//   shutdownHold=<name>                   and only once <data root>/<name>
//                                         exists (a minute at most)
//   exitStatus=N                          exit with N right after starting
//   floodBytes=N                          print N bytes before it listens
//   floodOn=true                          keep printing once it listens
// The presentation routes /internal/manager/presentation/<action> serve the
// base the environment selects (fake_presentation.hpp); their keys name the
// action as "presentation-<action>" where they take one:
//   refuse.presentation-<action>=<status> <body>   (and refuseFirst.)
//   delayMs.presentation-<action>=N        answer N ms late
//   hold.presentation-<action>=<name>      act only once <data root>/<name>
//                                          exists (a minute at most): the
//                                          test sees the request reported
//                                          and lets it go on
//   came.presentation-<action>=<name>      make <data root>/<name> as the
//                                          request comes, before it waits
//                                          for its turn behind a held one
//   redirect.presentation-<action>=true    answer with a redirect
//   pad.presentation-<action>=inside|after a 70,000-byte reply, the value
//                                          ending late or padded after it
//   exit.presentation-<action>=before|after  exit without a reply, before
//                                          or after acting
//   presentationOperationId=<id>           replies name that operation
//   staysFenced=true                       commit and rollback stay fenced
//   fullActivationRequired=true, busy=true, supported=false
//                                          "prepare" refuses (409) and the
//                                          replies carry the flag
//   rollbackGeneration=same|+N|<number>    the generation a rollback serves
// <data root>/fake-report.json is rewritten after start and after every
// request. One line naming its process id goes to standard output and one to
// standard error at start.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/fakes/fake_presentation.hpp"
#include "tests/fakes/json_text.hpp"

extern char** environ;

namespace {

std::string quote(const std::string& s) { return zorv::fakes::jsonQuote(s); }

using zorv::fakes::jsonList;

std::string numbers(const std::vector<long>& v) {
  return jsonList(v, [](long n) { return std::to_string(n); });
}
std::string strings(const std::vector<std::string>& v) { return jsonList(v, quote); }

struct State {
  std::mutex mu;
  std::string dataRoot;
  std::string secret;
  std::string operation;
  std::map<std::string, std::string> scenario;
  std::string startInfo;  // the fixed members of the report
  std::vector<std::string> requests;
  bool admitted = false;
  bool prepared = false;
  std::map<std::string, int> answered;
  int statusCalls = 0;
  zorv::fakes::FakePresentation presentation;

  std::string get(const std::string& key, const std::string& fallback = "") {
    auto it = scenario.find(key);
    return it == scenario.end() ? fallback : it->second;
  }

  // Waits, a minute at most, for the file that the scenario's `key` names
  // in the data root; at once when the scenario names none.
  void holdFor(const std::string& key) {
    const std::string name = get(key);
    if (name.empty()) return;
    const std::string path = dataRoot + "/" + name;
    for (int i = 0; i < 12000 && ::access(path.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void writeReport() {
    std::string path = dataRoot + "/fake-report.json";
    std::ofstream out(path + ".tmp", std::ios::trunc);
    out << "{" << startInfo << ",\"requests\":" << jsonList(requests, [](const std::string& s) { return s; })
        << ",\"presentation\":" << presentation.json() << "}\n";
    out.close();
    std::rename((path + ".tmp").c_str(), path.c_str());
  }
};

std::string startInfo(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<long> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* de = ::readdir(d)) {
      if (de->d_name[0] != '.' && std::atoi(de->d_name) != own) fds.push_back(std::atol(de->d_name));
    }
    ::closedir(d);
  }
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  std::vector<long> blocked, ignored;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&mask, s) == 1) blocked.push_back(s);
    struct sigaction sa {};
    if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) ignored.push_back(s);
  }
  std::vector<gid_t> gs(static_cast<std::size_t>(getgroups(0, nullptr)));
  gs.resize(static_cast<std::size_t>(getgroups(static_cast<int>(gs.size()), gs.data())));
  std::vector<long> groups(gs.begin(), gs.end());
  char cwd[4096] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::ostringstream o;
  o << "\"argv\":" << strings(args) << ",\"environment\":" << strings(env) << ",\"fds\":" << numbers(fds)
    << ",\"signalMask\":" << numbers(blocked) << ",\"ignoredSignals\":" << numbers(ignored)
    << ",\"pid\":" << getpid() << ",\"uid\":" << getuid() << ",\"gid\":" << getgid()
    << ",\"groups\":" << numbers(groups) << ",\"pgid\":" << getpgrp() << ",\"cwd\":" << quote(cwd);
  return o.str();
}

std::map<std::string, std::string> readScenario(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string statusBody(State& s) {
  std::ostringstream o;
  o << "{\"managerProtocol\":1,\"processId\":" << getpid()
    << ",\"identity\":{\"projectId\":" << quote(s.get("projectId"))
    << ",\"buildId\":" << quote(s.get("buildId"))
    << ",\"protocolVersion\":" << quote(s.get("protocolVersion"))
    << "},\"paused\":" << (s.admitted ? "false" : "true")
    << ",\"preparedForUpdate\":" << (s.prepared ? "true" : "false")
    << ",\"operationId\":" << quote(s.operation) << ",\"startupOperationId\":" << quote(s.operation)
    << ",\"admissionEnabled\":" << (s.admitted ? "true" : "false")
    << ",\"apiAdmissionFenced\":" << (s.admitted ? "false" : "true")
    << ",\"productionReady\":" << (s.get("productionReady", "true") == "true" ? "true" : "false")
    << ",\"maintenanceSuspended\":false}";
  return o.str();
}

std::string requestOperation(const std::string& body) {
  auto key = body.find("\"operationId\":\"");
  if (key == std::string::npos) return "";
  auto start = key + 15;
  return body.substr(start, body.find('"', start) - start);
}

// The scenario's refusal of the action, if any: status and body.
std::optional<std::pair<int, std::string>> refusal(State& s, const std::string& action) {
  std::string refusal = s.get("refuse." + action);
  if (refusal.empty() && s.answered[action]++ == 0) refusal = s.get("refuseFirst." + action);
  if (refusal.empty()) return std::nullopt;
  auto sp = refusal.find(' ');
  return std::pair<int, std::string>{std::atoi(refusal.substr(0, sp).c_str()),
                                     sp == std::string::npos ? "" : refusal.substr(sp + 1)};
}

// The reply of one action, once the request was authorized.
std::pair<int, std::string> answer(State& s, const std::string& action, const std::string& body) {
  if (auto refused = refusal(s, action)) return *refused;
  std::string pid = std::to_string(getpid());
  std::string op = quote(requestOperation(body));
  if (action == "status") return {200, statusBody(s)};
  if (action == "activate") {
    s.admitted = true;
    return {200, "{\"processId\":" + pid + ",\"operationId\":" + op + ",\"admissionEnabled\":true}"};
  }
  if (action == "prepare-update") {
    s.prepared = true;
    return {200, "{\"managerProtocol\":1,\"processId\":" + pid + ",\"operationId\":" + op +
                     ",\"commandsReleased\":true,\"sessionsClosed\":true,\"externalOwnersExited\":true,"
                     "\"readyToStop\":" +
                     (s.get("readyToStop", "true") == "true" ? "true" : "false") + "}"};
  }
  if (action == "shutdown") {
    return {200, "{\"processId\":" + pid + ",\"operationId\":" + op + ",\"shutdownAccepted\":true}"};
  }
  return {404, "{\"error\":{\"code\":\"not_found\",\"message\":\"unknown action\"}}"};
}

// Writes one chunk of output after another to standard output, counting
// what it tried to write: a full file system does not end the flood. The
// output is the Manager's log file, opened for appending. Forever, it prints
// a chunk a millisecond, a backend that logs heavily rather than one that
// does nothing else.
void flood(long long bytes, bool forever) {
  static const std::string chunk = [] {
    std::string line(1023, 'x');
    line += '\n';
    std::string out;
    for (int i = 0; i < 64; ++i) out += line;
    return out;
  }();
  for (long long done = 0; forever || done < bytes; done += static_cast<long long>(chunk.size())) {
    ssize_t n = ::write(STDOUT_FILENO, chunk.data(), chunk.size());
    (void)n;
    if (forever) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool authorized(State& s, const httplib::Request& req) {
  return req.get_header_value("Authorization") == "ZorvManager " + s.secret && !s.secret.empty() &&
         req.get_header_value("Content-Type") == "application/json";
}

void unauthorized(httplib::Response& res) {
  res.status = 401;
  res.set_content(
      "{\"error\":{\"code\":\"runtime_manager_authorization_required\",\"message\":\"authorization "
      "required\"}}",
      "application/json");
}

// One presentation request, the scenario's delays, redirects, refusals and
// exits around it.
void presentationRequest(State& s, const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  const std::string action = "presentation-" + name;
  const std::string exitWhen = s.get("exit." + action);
  if (exitWhen == "before") ::_exit(9);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(s.get("delayMs." + action, "0").c_str())));
  s.holdFor("hold." + action);
  if (s.get("redirect." + action) == "true") {
    res.set_redirect(req.path, 307);
    return;
  }
  if (auto refused = refusal(s, action)) {
    res.status = refused->first;
    res.set_content(refused->second, "application/json");
    return;
  }
  auto [status, body] = zorv::fakes::presentationAnswer(s.presentation, s.scenario, name, req.body);
  s.writeReport();
  if (exitWhen == "after") ::_exit(9);
  const std::string pad = s.get("pad." + action);
  res.status = status;
  res.set_content(pad.empty() ? body : zorv::fakes::padReply(body, pad, 70000), "application/json");
}

std::string recordRequest(const httplib::Request& req) {
  std::vector<std::string> headers;
  for (const auto& [k, v] : req.headers) headers.push_back(jsonList(std::vector<std::string>{k, v}, quote));
  return "{\"method\":" + quote(req.method) + ",\"path\":" + quote(req.path) +
         ",\"headers\":" + jsonList(headers, [](const std::string& h) { return h; }) +
         ",\"body\":" + quote(req.body) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  State s;
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-root") s.dataRoot = argv[i + 1];
    if (a == "--port") port = std::atoi(argv[i + 1]);
  }
  if (s.dataRoot.empty() || port == 0) return 2;
  const char* secret = std::getenv("ZORV_GO_MANAGER_SECRET");
  const char* operation = std::getenv("ZORV_GO_MANAGER_OPERATION");
  s.secret = secret ? secret : "";
  s.operation = operation ? operation : "";
  s.scenario = readScenario(s.dataRoot + "/fake-scenario.txt");
  s.startInfo = startInfo(argc, argv);
  s.presentation.start(std::getenv("ZORV_PRESENTATION_DIRECTORY"),
                       std::getenv("ZORV_PRESENTATION_GENERATION"));
  std::fprintf(stdout, "fake-runtime %d stdout\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  std::fprintf(stderr, "fake-runtime %d stderr\n", static_cast<int>(getpid()));

  int lock = ::open((s.dataRoot + "/data/runtime-owner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 3;
  if (!s.get("exitStatus").empty()) {
    s.writeReport();
    return std::atoi(s.get("exitStatus").c_str());
  }

  httplib::Server server;
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    std::string action = req.matches[1];
    std::lock_guard lk(s.mu);
    s.requests.push_back(recordRequest(req));
    s.writeReport();
    if (!authorized(s, req)) return unauthorized(res);
    if (action == "status") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(s.get("statusDelayMs", "0").c_str())));
      if (s.statusCalls++ > 0) s.holdFor("statusHoldAfterFirst");
    }
    auto [status, body] = answer(s, action, req.body);
    res.status = status;
    res.set_content(body, "application/json");
    if (action == "shutdown" && status == 200 && s.get("shutdownIgnored") != "true") {
      int delay = 50 + std::atoi(s.get("shutdownDelayMs", "0").c_str());
      std::thread([&server, &s, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        s.holdFor("shutdownHold");
        server.stop();
      }).detach();
    }
  };
  auto presentation = [&](const httplib::Request& req, httplib::Response& res) {
    // The scenario is only read once the server runs.
    if (const std::string came = s.get("came.presentation-" + std::string(req.matches[1])); !came.empty()) {
      std::ofstream(s.dataRoot + "/" + came).flush();
    }
    std::lock_guard lk(s.mu);
    s.requests.push_back(recordRequest(req));
    s.writeReport();
    if (!authorized(s, req)) return unauthorized(res);
    presentationRequest(s, req, res);
  };
  server.Get(R"(/internal/manager/presentation/([a-z]+))", presentation);
  server.Post(R"(/internal/manager/presentation/([a-z]+))", presentation);
  server.Get(R"(/internal/manager/([a-z-]+))", handle);
  server.Post(R"(/internal/manager/([a-z-]+))", handle);
  flood(std::atoll(s.get("floodBytes", "0").c_str()), false);
  if (!server.bind_to_port("127.0.0.1", port)) return 4;
  {
    std::lock_guard lk(s.mu);
    s.startInfo += ",\"listening\":true";
    s.writeReport();
  }
  if (s.get("floodOn") == "true") std::thread(flood, 0, true).detach();
  server.listen_after_bind();
  return std::atoi(s.get("exitAfterShutdown", "0").c_str());
}
