#include "core/updates/bundle.hpp"

#include <fcntl.h>

#include <utility>

#include "base/fs/beneath.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/updates/stage.hpp"

namespace zorv::updates {

namespace {

bool windows(const Release& r) { return r.platform.starts_with("windows-"); }

// A regular file of exactly size bytes whose digest is sha256.
bool signedFile(const std::string& path, std::int64_t size, const std::string& sha256) {
  auto info = fs::stat(path);
  return info && info->isRegular() && static_cast<std::int64_t>(info->size) == size &&
         binaryHash(path) == sha256;
}

Status verifyConnector(const std::string& dir, const Release& r) {
  const auto& c = r.connector;
  if (!c || !c->valid() || binaryHash(text::join(dir, installation::kInventoryName)) != c->inventorySha256)
    return fail("Connector bundle inventory differs from signed identity");
  installation::CompilerHostBinding host =
      ZORV_TRY(installation::CheckConnector(dir, r.info.version, r.platform));
  if (host.sha256 != c->hostSha256) return fail("Connector compiler Host differs from signed identity");
  if (!signedFile(text::join(dir, executableName(r)), c->binarySize, c->binarySha256))
    return fail("Connector executable differs from signed bundle identity");
  return ok();
}

Status verifyStudio(const std::string& dir, const Release& r) {
  const auto& s = r.studio;
  if (!s || !s->valid() || binaryHash(text::join(dir, installation::kInventoryName)) != s->inventorySha256)
    return fail("Studio inventory differs from signed identity");
  installation::Inventory inv =
      ZORV_TRY(installation::Verify(dir, installation::kComponentStudio, r.info.version));
  std::string suffix = windows(r) ? ".exe" : "";
  std::string launcher = executableName(r);
  if (!inv.files.contains(launcher) || !inv.files.contains("zorv-studio" + suffix) ||
      !inv.files.contains("ui/index.html")) {
    return fail("complete Studio API/editor/launcher required");
  }
  if (!signedFile(text::join(dir, launcher), s->binarySize, s->binarySha256))
    return fail("Studio launcher differs from signed identity");
  return ok();
}

}  // namespace

std::string executableName(const Release& r) {
  std::string name = r.component == kComponentStudio ? "zorv-studio-desktop" : "zorv-" + r.component;
  return windows(r) ? name + ".exe" : name;
}

Status verifyBundle(const std::string& dir, const Release& r) {
  return r.component == kComponentStudio ? verifyStudio(dir, r) : verifyConnector(dir, r);
}

std::vector<std::string> selfTestArguments(const Release& r) {
  if (r.component == kComponentStudio) return {"--self-test", "--quiet"};
  return {"check-installation"};
}

Status checkConnectorProbe(std::string_view output, const Release& r, const std::string& executable) {
  ConnectorProbe probe;
  // A release without a contract has no Host digest to hold the probe to.
  if (!json::decodeStrict(output, probe) || !r.connector || probe.version != r.info.version ||
      probe.installedPayloadVerified != std::optional<bool>(true) ||
      probe.compilerHost.sha256 != r.connector->hostSha256 ||
      probe.compilerHost.root != text::join(text::dir(executable), installation::kHostDirectory)) {
    return fail("Connector installed application/Host probe mismatch");
  }
  return ok();
}

Status checkRetainedBundle(const binaryIdentity& identity, const Release& r) {
  auto same = [&](const std::string& directory, const std::string& inventory) {
    return identity.version == r.info.version && identity.executable == directory + "/" + executableName(r) &&
           identity.inventorySha256 == inventory;
  };
  if (r.component == kComponentStudio) {
    if (!r.studio || !same(r.studio->directory, r.studio->inventorySha256) || !identity.hostSha256.empty())
      return fail("retained Studio launcher identity differs from signed release");
    return ok();
  }
  if (!r.connector || !same(r.connector->directory, r.connector->inventorySha256) ||
      identity.hostSha256 != r.connector->hostSha256) {
    return fail("retained Connector bundle launcher identity differs from signed release");
  }
  return ok();
}

Result<std::vector<std::string>> flushFiles(const std::string& base, std::string_view dir) {
  fs::Root root = ZORV_TRY(fs::Root::open(base));
  std::vector<std::string> dirs = {std::string(dir)};
  for (std::size_t next = 0; next < dirs.size(); ++next) {
    std::string current = dirs[next];
    auto rel = [&](const std::string& name) { return current == "." ? name : current + "/" + name; };
    fs::File handle = ZORV_TRY(root.openNoLinks(current, O_RDONLY | O_DIRECTORY));
    for (const std::string& name : ZORV_TRY(fs::readDirNames(handle))) {
      std::string path = rel(name);
      fs::FileInfo info = ZORV_TRY(root.lstat(path));
      if (info.isDir()) {
        dirs.push_back(path);
        continue;
      }
      fs::File f = ZORV_TRY(root.openNoLinks(path, O_RDONLY | O_NONBLOCK));
      ZORV_TRY(f.sync());
    }
  }
  // The base directory itself is flushed last by the caller.
  std::erase(dirs, ".");
  return dirs;
}

}  // namespace zorv::updates
