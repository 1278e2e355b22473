// The stand-in candidate release of the readback tests, placed as the
// release's bin/zorv-runtime and run by the stand-in systemd-run:
//
//   zorv-runtime verify-legacy-release --data-root <workspace>/pki --confirmed
//
// It reads the handover request on standard input and prints the report that
// confirms it. Its files live in the directory that holds the workspace:
//   candidate.scenario  optional "key=value" lines:
//     mode=changed|extra|two|passwords|sleep|exit1
//                       a report with another catalog digest, one with an
//                       extra member, two reports, the request's passwords
//                       on standard error (exit 1), a sleep of a minute, a
//                       bare exit 1
//     link=1            leave a link in the workspace pointing at
//                       candidate.target beside it
//   candidate.log       (made writable by the test) what it saw, one
//                       "key=value" line each: uid, gid, cwd, environment
//                       (entries joined by "|"), stdinCompact (yes when its
//                       input was the compact encoding of the request it
//                       decoded), workspaceMode, treeOwned (yes when every
//                       entry of the workspace is its own account's)

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/json/record.hpp"
#include "core/handover/readback.hpp"

extern char** environ;

// The stand-in runs under an account and environment of its own; a leak
// check there could not stop the world and would fail the run.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace sfs = std::filesystem;

std::map<std::string, std::string> scenario(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

bool treeOwned(const std::string& workspace) {
  struct stat st {};
  if (::lstat(workspace.c_str(), &st) != 0 || st.st_uid != ::getuid() || st.st_gid != ::getgid())
    return false;
  std::error_code ec;
  for (sfs::recursive_directory_iterator it(workspace, ec), end; !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid() || st.st_gid != ::getgid()) {
      return false;
    }
  }
  return !ec;
}

zorv::handover::Report reportFor(const zorv::handover::Request& q) {
  zorv::handover::Report r;
  r.protocol = q.protocol;
  r.projectId = q.projectId;
  r.profileId = q.profileId;
  r.sourceBuildId = q.sourceBuildId;
  r.candidateBuildId = q.candidateBuildId;
  r.operationId = q.operationId;
  r.probeId = q.probeId;
  r.clientCertificateSha256 = q.clientCertificateSha256;
  r.catalogSha256 = q.catalog.Digest().value_or("");
  std::set<std::string> sessions;
  for (const auto& g : q.catalog.groups.value_or(std::vector<zorv::handover::Group>{})) {
    r.commands += static_cast<zorv::json::Int>(g.leaves.size());
    r.connections += 1;
    sessions.insert(g.connection.Key());
  }
  r.checked = r.commands;
  r.sessions = static_cast<zorv::json::Int>(sessions.size());
  r.readOnly = true;
  r.sessionsClosed = true;
  return r;
}

void record(const std::string& log, const std::string& workspace, bool compact) {
  std::ofstream out(log, std::ios::app);
  std::string env;
  for (char** e = environ; *e != nullptr; ++e) env += (env.empty() ? "" : "|") + std::string(*e);
  struct stat st {};
  ::lstat(workspace.c_str(), &st);
  std::error_code ec;
  out << "uid=" << ::getuid() << "\ngid=" << ::getgid() << "\ncwd=" << sfs::current_path(ec).string()
      << "\nenvironment=" << env << "\nstdinCompact=" << (compact ? "yes" : "no")
      << "\nworkspaceMode=" << std::oct << (st.st_mode & 07777) << std::dec
      << "\ntreeOwned=" << (treeOwned(workspace) ? "yes" : "no") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataRoot;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--data-root") dataRoot = argv[i + 1];
  }
  if (argc < 2 || std::string(argv[1]) != "verify-legacy-release" || dataRoot.empty()) return 2;
  const std::string workspace = sfs::path(dataRoot).parent_path().string();
  const std::string home = sfs::path(workspace).parent_path().string();
  auto sc = scenario(home + "/candidate.scenario");
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  zorv::handover::Request request;
  bool decoded = zorv::json::decodeStrict(input, request).has_value();
  record(home + "/candidate.log", workspace, decoded && zorv::json::encode(request) == input);
  if (sc["link"] == "1") sfs::create_symlink(home + "/candidate.target", workspace + "/escape");
  const std::string mode = sc["mode"];
  if (mode == "exit1") return 1;
  if (mode == "sleep") std::this_thread::sleep_for(std::chrono::seconds(60));
  if (mode == "passwords") {
    for (const auto& g : request.catalog.groups.value_or(std::vector<zorv::handover::Group>{})) {
      std::cerr << "login " << g.connection.username << ":" << g.connection.password << "\n";
    }
    return 1;
  }
  zorv::handover::Report report = reportFor(request);
  if (mode == "changed") report.catalogSha256 = std::string(64, '0');
  std::string text = zorv::json::encode(report);
  if (mode == "extra") text.insert(text.size() - 1, ",\"extra\":1");
  if (mode == "two") text += text;
  std::cout << text;
  return 0;
}
