#include <fcntl.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader.hpp"
#include "base/text/numbers.hpp"
#include "base/text/paths.hpp"
#include "base/text/unicode.hpp"
#include "core/installation/installation.hpp"
#include "core/installation/installation_internal.hpp"
#include "core/installation/installation_shared.hpp"

namespace zorv::installation {

namespace {

constexpr std::uint64_t kHashChunk = 64 << 10;

std::function<void(const std::string&)>& lookedHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void looked(const std::string& name) {
  if (lookedHook()) lookedHook()(name);
}

bool sameFile(const fs::FileInfo& a, const fs::FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

// Opens an entry beneath the root without following a link anywhere and
// without blocking on a FIFO, and proves it is the entry that was looked at.
Result<fs::File> openLooked(const fs::Root& root, const std::string& name, const fs::FileInfo& seen,
                            std::string_view changed) {
  looked(name);
  fs::File f = ZORV_TRY(root.openNoLinks(name, O_RDONLY | O_NONBLOCK));
  auto now = f.stat();
  if (!now || !sameFile(*now, seen)) return fail(std::string(changed));
  return f;
}

Status checkRootChain(std::string_view root) {
  std::string p(root);
  for (;;) {
    auto info = fs::lstat(p);
    if (!info || !info->isDir()) return fail("installed release cannot contain links");
    if (p == "/") return ok();
    p = text::dir(p);
  }
}

Result<Inventory> readInventory(const fs::Root& root, std::string_view component,
                                std::optional<std::string_view> version) {
  const std::string name(kInventoryName);
  auto info = root.lstat(name);
  if (!info || !info->isRegular() || info->size > kMaxInventoryBytes)
    return fail("bounded regular release inventory required");
  fs::File f = ZORV_TRY(openLooked(root, name, *info, "release inventory changed while opening"));
  std::string text = ZORV_TRY(f.readAtMost(kMaxInventoryBytes + 1));
  Inventory inv;
  if (auto st = decodeInstalledJSON(text, inv); !st)
    return fail(Error::withCause("invalid installed release inventory", st.error()));
  if (inv.formatVersion != 1 || inv.component != component || !text::isThreePartVersion(inv.version) ||
      inv.files.size() < kMinInventoryFiles || inv.files.size() > kMaxInventoryFiles ||
      (version && inv.version != *version)) {
    return fail("invalid installed release inventory");
  }
  return inv;
}

// Step 5: every key and entry by the data model's rules; the directories
// the keys need are the only ones allowed.
Result<std::set<std::string>> allowedDirectories(const Inventory& inv) {
  std::set<std::string> lowered;
  std::set<std::string> allowed = {"."};
  std::uint64_t sum = 0;
  for (const auto& [key, file] : inv.files) {
    if (!localClean(key) || key.find('\\') != std::string::npos || key == kInventoryName ||
        !lowered.insert(text::simpleLower(key)).second || !lowerHex64(file.sha256) || file.bytes < 0 ||
        static_cast<std::uint64_t>(file.bytes) > kMaxMemberBytes) {
      return fail("unsafe installed release member");
    }
    sum += static_cast<std::uint64_t>(file.bytes);
    if (sum > kMaxInstalledBytes) return fail("installed release exceeds its size bound");
    for (std::string d = text::dir(key); d != "."; d = text::dir(d)) allowed.insert(d);
  }
  return allowed;
}

Status checkMember(const fs::Root& root, const std::string& name, const fs::FileInfo& info,
                   const Inventory& inv) {
  auto listed = inv.files.find(name);
  if (listed == inv.files.end() || static_cast<std::uint64_t>(listed->second.bytes) != info.size)
    return fail("installed release member missing or changed");
  fs::File f = ZORV_TRY(openLooked(root, name, info, "installed release member changed while opening"));
  io::FdReader whole(f.fd(), f.name());
  io::LimitReader limited(whole, info.size + 1);
  std::vector<std::uint8_t> buf(std::min<std::uint64_t>(kHashChunk, info.size + 1));
  auto digest = crypto::sha256Reader(limited, buf);
  Status closed = f.close();
  if (!digest || !closed || digest->size != info.size ||
      encoding::hexEncode(digest->digest) != listed->second.sha256) {
    return fail("installed release member integrity failed");
  }
  return ok();
}

// One directory of the walk: its path beneath the root, its names in byte
// order, and how far the walk has come through them.
struct WalkFrame {
  std::string dir;
  std::vector<std::string> names;
  std::size_t next = 0;
};

Result<WalkFrame> openFrame(const fs::Root& root, std::string dir) {
  fs::File handle = ZORV_TRY(root.openNoLinks(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(handle));
  return WalkFrame{.dir = std::move(dir), .names = std::move(names)};
}

// Step 6: depth first, a directory's contents before its next sibling,
// names in byte order, so that the first fault met is the one a lexical
// walk meets; every directory is opened beneath the root without following
// a link.
Status walk(const fs::Root& root, const Inventory& inv, const std::set<std::string>& allowed) {
  std::size_t counted = 0;
  std::vector<WalkFrame> stack;
  stack.push_back(ZORV_TRY(openFrame(root, ".")));
  while (!stack.empty()) {
    WalkFrame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& n = top.names[top.next++];
    std::string name = top.dir == "." ? n : top.dir + "/" + n;
    auto info = root.lstat(name);
    if (!info || info->isSymlink()) return fail("installed release cannot contain links");
    if (info->isDir()) {
      if (!allowed.contains(name)) return fail("unexpected installed release directory");
      stack.push_back(ZORV_TRY(openFrame(root, std::move(name))));
      continue;
    }
    if (!info->isRegular()) return fail("regular installed release files required");
    if (name == kInventoryName) continue;
    ZORV_TRY(checkMember(root, name, *info, inv));
    ++counted;
  }
  if (counted != inv.files.size()) return fail("installed release is incomplete");
  return ok();
}

Result<std::string> readListed(const fs::Root& root, const std::string& name, std::uint64_t limit) {
  fs::File f = ZORV_TRY(root.openNoLinks(name, O_RDONLY | O_NONBLOCK));
  return f.readAtMost(limit + 1);
}

bool reservedDeviceName(std::string_view segment) {
  std::string upper;
  for (char c : segment.substr(0, 4)) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  std::size_t stem = 0;
  if (upper.starts_with("CON") || upper.starts_with("PRN") || upper.starts_with("AUX") ||
      upper.starts_with("NUL")) {
    stem = 3;
  } else if ((upper.starts_with("COM") || upper.starts_with("LPT")) && upper.size() == 4 && upper[3] >= '0' &&
             upper[3] <= '9') {
    stem = 4;
  } else {
    return false;
  }
  return segment.size() == stem || segment[stem] == '.';
}

}  // namespace

namespace internal {
void setLookedHook(std::function<void(const std::string& name)> hook) { lookedHook() = std::move(hook); }
}  // namespace internal

bool archiveName(std::string_view name) {
  if (name.empty() || name == "." ||
      name.find_first_of(std::string_view("\\:\0\r\n", 5)) != std::string_view::npos)
    return false;
  if (!localClean(name)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string_view seg =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg.back() == '.' || seg.back() == ' ' || reservedDeviceName(seg)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<Inventory> Verify(std::string_view root, std::string_view component,
                         std::optional<std::string_view> version) {
  if (component != kComponentStudio && component != kComponentConnector)
    return fail("unknown installed component");
  if (!canonicalAbsolute(root)) return fail("canonical installed release required");
  ZORV_TRY(checkRootChain(root));
  fs::File dir = ZORV_TRY(fs::openDirectory(root));
  fs::Root r = ZORV_TRY(fs::Root::fromDirectory(std::move(dir)));
  Inventory inv = ZORV_TRY(readInventory(r, component, version));
  std::set<std::string> allowed = ZORV_TRY(allowedDirectories(inv));
  ZORV_TRY(walk(r, inv, allowed));
  return inv;
}

Result<CompilerHostBinding> CheckConnector(std::string_view root, std::string_view version,
                                           std::string_view platform) {
  Inventory inv = ZORV_TRY(Verify(root, kComponentConnector, version));
  // Opened as Verify did, without following a link at the root.
  fs::File dir = ZORV_TRY(fs::openDirectory(root));
  fs::Root r = ZORV_TRY(fs::Root::fromDirectory(std::move(dir)));
  auto listed = inv.files.find(std::string(kConnectorDescriptorName));
  if (listed == inv.files.end() ||
      static_cast<std::uint64_t>(listed->second.bytes) > kMaxConnectorDescriptorBytes)
    return fail("installed Connector descriptor missing or oversized");
  std::string text =
      ZORV_TRY(readListed(r, std::string(kConnectorDescriptorName), kMaxConnectorDescriptorBytes));
  ConnectorDescriptor d;
  if (auto st = decodeInstalledJSON(text, d); !st)
    return fail(Error::withCause("invalid installed Connector descriptor", st.error()));
  if (d.formatVersion != 1 || d.component != kComponentConnector || d.version != version ||
      d.hostDirectory != kHostDirectory || !lowerHex64(d.hostSHA256)) {
    return fail("invalid installed Connector descriptor");
  }

  const std::string hostPrefix = std::string(kHostDirectory) + "/";
  const std::string hostDescriptor = hostPrefix + std::string(kHostDescriptorName);
  if (auto h = inv.files.find(hostDescriptor);
      h != inv.files.end() && static_cast<std::uint64_t>(h->second.bytes) > kMaxHostDescriptorBytes) {
    return fail("installed compiler Host descriptor oversized");
  }
  std::string hostText = ZORV_TRY(readListed(r, hostDescriptor, kMaxHostDescriptorBytes));
  std::string hostSha = encoding::hexEncode(crypto::sha256(hostText));

  std::string suffix = platform.starts_with("windows-") ? ".exe" : "";
  std::string node = "bin/node" + suffix;
  std::string connector = "zorv-connector" + suffix;
  CompilerHostDescriptor host;
  auto decoded = decodeInstalledJSON(hostText, host);
  auto digestOf = [&host](const std::string& k) {
    auto it = host.files.find(k);
    return it == host.files.end() ? std::string() : it->second;
  };
  if (hostSha != d.hostSHA256 || !decoded || host.formatVersion != 1 || host.platform != platform ||
      host.node != node || host.entry != kHostEntry || digestOf(node).empty() ||
      digestOf(std::string(kHostEntry)).empty() || !inv.files.contains(connector)) {
    return fail("installed compiler Host identity mismatch");
  }

  std::size_t matched = 0;
  for (const auto& [key, file] : inv.files) {
    if (!key.starts_with(hostPrefix) || key == hostDescriptor) continue;
    auto it = host.files.find(key.substr(hostPrefix.size()));
    if (it == host.files.end() || it->second != file.sha256)
      return fail("installed compiler Host file inventory mismatch");
    ++matched;
  }
  if (matched <= 1 || matched != host.files.size()) return fail("installed compiler Host is incomplete");
  return CompilerHostBinding{.root = text::join(root, kHostDirectory), .sha256 = hostSha};
}

}  // namespace zorv::installation
