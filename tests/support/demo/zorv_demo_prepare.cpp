// zorv-demo-prepare <folder>: lays out a development pilot in folder, which
// must exist and be empty: a fresh signing key, a development enrollment
// (host control off) and owner-only private settings, the Runtime data root
// with its archive database migrated, and a signed web package whose
// backend is the stand-in Runtime. Prints the package path.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/encoding/encoding.hpp"
#include "base/json/record.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/config.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/payload_builder.hpp"

namespace {

namespace sfs = std::filesystem;
using namespace zorv;

// Reads the whole file as bytes. A path that cannot be opened yields an empty string, not an
// error.
std::string slurpBinary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file, writes the bytes and then narrows the mode to owner read and
// write. A chmod failure comes back as a system error carrying errno and the path.
Status writePrivate(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error::sys(errno, "chmod", path));
  return ok();
}

// The signer comes first because the enrollment trusts its keys and the package is signed with it.
// Any failing step returns at once and leaves in folder whatever was already written.
Status prepare(const std::string& folder, const std::string& fakeRuntime) {
  const std::string key = "demo-2026";
  manager::testing::PackageSigner signer = manager::testing::newPackageSigner(key);
  ZORV_TRY(writePrivate(folder + "/signing-key.pem", signer.privatePem));

  manager::Config config;
  config.formatVersion = 1;
  config.mode = "development";
  config.identity = {"plant-7", "line.a"};
  config.stateRoot = folder + "/state";
  config.releaseRoot = folder + "/releases";
  config.runtimeDataRoot = folder + "/runtime/project";
  config.inbox = folder + "/inbox";
  config.platform = "linux-amd64";
  // The enrollment trusts exactly the signer's keys, so the package signed below passes it.
  config.trustedKeys = signer.trustedKeys();
  config.backendProtocols = std::vector<std::string>{"1"};
  config.nativeProtocols = std::vector<json::Int>{};
  config.backupDays = 7;
  // Validation runs before the write, so an invalid enrollment never reaches enrollment.json.
  ZORV_TRY(manager::Validate(config));
  ZORV_TRY(writePrivate(folder + "/enrollment.json", json::encode(config, true) + "\n"));

  manager::PrivateSettings settings;
  settings.port = 0;
  settings.environment = std::map<std::string, std::string>{};
  // Joining two fresh UUIDs gives a new passphrase on every run.
  settings.backupPassphrase = encoding::newUuid() + encoding::newUuid();
  ZORV_TRY(writePrivate(folder + "/private.json", json::encode(settings, true) + "\n"));

  // Creates runtime/project and its six subfolders, then sets each subfolder to owner-only access.
  for (const char* sub : {"home", "data", "logs", "cache", "releases", "backups"}) {
    sfs::create_directories(config.runtimeDataRoot + "/" + sub);
    ::chmod((config.runtimeDataRoot + "/" + sub).c_str(), 0700);
  }
  {
    // The braces end db's lifetime once the schema is migrated, before the package is built.
    database::DB db = ZORV_TRY(database::OpenSQLite(config.runtimeDataRoot + "/data/archive.sqlite", true));
    ZORV_TRY(database::Migrate(Context::background(), db));
  }

  manager::Manifest manifest = manager::testing::managedManifest(key);
  // Takes the enrollment's only backend protocol, "1", so the package's protocol matches the
  // enrollment.
  manifest.protocolVersion = config.backendProtocols->front();
  std::vector<zorv::testing::TarEntry> files = manager::testing::requiredPayloadFiles(manifest);
  for (auto& f : files) {
    if (f.name == "bin/zorv-runtime") f.content = slurpBinary(fakeRuntime);
    if (f.name.starts_with("bin/")) f.mode = 0755;
  }
  // The report is built from the final entries, after the swap above, and is then added as an
  // entry itself.
  std::string report = json::encode(manager::testing::buildReportFor(manifest, files));
  files.push_back(manager::testing::reportEntry(report));
  manager::testing::ManagedPackage pkg =
      manager::testing::managedPackage(signer, manifest, {.entries = files, .signedReport = report});
  const std::string package = folder + "/project.zorvpkg";
  std::ofstream(package, std::ios::binary | std::ios::trunc) << pkg.bytes(signer);

  // Writes the manifest's project id, build id and protocol version as key=value lines into the
  // Runtime data root.
  std::ofstream(config.runtimeDataRoot + "/fake-scenario.txt", std::ios::trunc)
      << "projectId=" << manifest.projectId << "\nbuildId=" << manifest.buildId
      << "\nprotocolVersion=" << manifest.protocolVersion << "\n";
  std::printf("%s\n", package.c_str());
  return ok();
}

}  // namespace

// Exits with 2 on bad arguments or a bad folder, with 1 and the error text when preparation fails,
// and with 0 after printing the package path.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zorv-demo-prepare <empty folder> <stand-in runtime>\n");
    return 2;
  }
  const std::string folder = argv[1];
  // The folder must be absolute because every configured root is made by appending to it.
  if (!sfs::is_directory(folder) || !sfs::is_empty(folder) || !folder.starts_with('/')) {
    std::fprintf(stderr, "zorv-demo-prepare: %s must be an absolute, existing, empty folder\n",
                 folder.c_str());
    return 2;
  }
  Status s = prepare(folder, argv[2]);
  if (!s) {
    std::fprintf(stderr, "zorv-demo-prepare: %s\n", s.error().text().c_str());
    return 1;
  }
  return 0;
}
