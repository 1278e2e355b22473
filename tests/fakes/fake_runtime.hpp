#pragma once

// Test-only: the stand-in Runtime backend, placed at <payload root>/bin/
// zorv-runtime and started with the backend's argument list, and its report.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"

namespace zorv::fakes {

struct FakeRequest {
  std::string method;
  std::string path;
  std::vector<std::vector<std::string>> headers;
  std::string body;
};

constexpr auto jsonFields(json::Tag<FakeRequest>) {
  using json::field;
  return json::record<FakeRequest>("FakeRequest", field("method", &FakeRequest::method),
                                   field("path", &FakeRequest::path), field("headers", &FakeRequest::headers),
                                   field("body", &FakeRequest::body));
}

// The presentation the stand-in serves and the change it holds fenced.
struct FakeServedBase {
  std::string releaseId;
  std::string presentationId;
  std::uint64_t generation = 0;
};

constexpr auto jsonFields(json::Tag<FakeServedBase>) {
  using json::field;
  using B = FakeServedBase;
  return json::record<B>("FakeServedBase", field("releaseId", &B::releaseId),
                         field("presentationId", &B::presentationId), field("generation", &B::generation));
}

struct FakeServed {
  FakeServedBase base;
  bool fenced = false;
  std::string operationId;
};

constexpr auto jsonFields(json::Tag<FakeServed>) {
  using json::field;
  using S = FakeServed;
  return json::record<S>("FakeServed", field("base", &S::base), field("fenced", &S::fenced),
                         field("operationId", &S::operationId));
}

struct FakeReport {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::vector<int> fds;
  std::vector<int> signalMask;
  std::vector<int> ignoredSignals;
  std::int64_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
  std::int64_t pgid = 0;
  std::string cwd;
  bool listening = false;
  std::vector<FakeRequest> requests;
  FakeServed presentation;
};

constexpr auto jsonFields(json::Tag<FakeReport>) {
  using json::field;
  using R = FakeReport;
  return json::record<R>("FakeReport", field("argv", &R::argv), field("environment", &R::environment),
                         field("fds", &R::fds), field("signalMask", &R::signalMask),
                         field("ignoredSignals", &R::ignoredSignals), field("pid", &R::pid),
                         field("uid", &R::uid), field("gid", &R::gid), field("groups", &R::groups),
                         field("pgid", &R::pgid), field("cwd", &R::cwd), field("listening", &R::listening),
                         field("requests", &R::requests), field("presentation", &R::presentation));
}

// The built stand-in.
inline std::string fakeRuntimeBinary() {
  const char* dir = std::getenv("ZORV_BUILD_DIR");
  // Without ZORV_BUILD_DIR, the path is relative to the current directory.
  return std::string(dir ? dir : ".") + "/tests/fakes/zorv-fake-runtime";
}

// Copies the stand-in to <payloadRoot>/bin/zorv-runtime and returns that path.
inline std::string installFakeRuntime(const std::string& payloadRoot) {
  namespace sfs = std::filesystem;
  sfs::create_directories(payloadRoot + "/bin");
  std::string target = payloadRoot + "/bin/zorv-runtime";
  sfs::copy_file(fakeRuntimeBinary(), target, sfs::copy_options::overwrite_existing);
  sfs::permissions(target, sfs::perms(0755));
  return target;
}

// The backend's argument list after the program.
inline std::vector<std::string> fakeRuntimeArgs(const std::string& dataRoot, int port) {
  return {"run", "--data-root", dataRoot, "--port", std::to_string(port), "--no-tray"};
}

// Writes <dataRoot>/fake-scenario.txt.
inline void writeScenario(const std::string& dataRoot, const std::string& lines) {
  std::ofstream(dataRoot + "/fake-scenario.txt", std::ios::trunc) << lines;
}

// The report once it exists and satisfies `until`; fails the test after 10 s.
template <class Pred>
FakeReport waitForReport(const std::string& dataRoot, Pred until) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  FakeReport report;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(dataRoot + "/fake-report.json");
    std::stringstream text;
    text << in.rdbuf();
    report = {};
    if (in && json::decodePlain(text.str(), report) && until(report)) return report;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "stand-in report not reached in " << dataRoot;
  // After the failure, the last decode attempt is returned, so the caller gets a report, possibly
  // empty, and the test goes on.
  return report;
}

inline FakeReport waitListening(const std::string& dataRoot) {
  return waitForReport(dataRoot, [](const FakeReport& r) { return r.listening; });
}

// A loopback port that was free a moment ago.
inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace zorv::fakes
