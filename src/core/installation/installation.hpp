#pragma once

// Installed application releases of the Connector and the engineering tool:
// a pinned installer archive turned into a new release directory, and the
// proof, file by file, that a release directory is exactly what its
// inventory says. Plain functions over files: no state, no locks, no time
// limits and no flushes (the caller makes the result durable).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::installation {

inline constexpr std::string_view kComponentConnector = "connector";
inline constexpr std::string_view kComponentStudio = "studio";
inline constexpr std::string_view kInventoryName = "release-inventory.json";
inline constexpr std::string_view kConnectorDescriptorName = "connector-install.json";
inline constexpr std::string_view kHostDirectory = "CompilerHost";
inline constexpr std::string_view kHostDescriptorName = "compiler-host.json";
inline constexpr std::string_view kHostEntry = "app/q71548.02/src/local-compiler-host.mjs";

inline constexpr std::uint64_t kMaxArchiveBytes = 268435456;     // 256 MiB
inline constexpr std::uint64_t kMaxMemberBytes = 268435456;      // 256 MiB
inline constexpr std::uint64_t kMaxInstalledBytes = 1073741824;  // 1 GiB
inline constexpr std::uint64_t kMinArchiveMembers = 4;
inline constexpr std::uint64_t kMaxArchiveMembers = 30001;
inline constexpr std::size_t kMinInventoryFiles = 3;
inline constexpr std::size_t kMaxInventoryFiles = 30000;
inline constexpr std::uint64_t kMaxInventoryBytes = 8388608;  // 8 MiB
inline constexpr std::uint64_t kMaxConnectorDescriptorBytes = 4096;
inline constexpr std::uint64_t kMaxHostDescriptorBytes = 8388608;  // 8 MiB

struct File {
  std::string sha256{};
  std::int64_t bytes = 0;

  bool operator==(const File&) const = default;
};

constexpr auto jsonFields(json::Tag<File>) {
  using json::field;
  return json::record<File>("File", field("sha256", &File::sha256), field("bytes", &File::bytes));
}

// release-inventory.json: every file of the release but itself.
struct Inventory {
  json::Int formatVersion = 0;
  std::string component{};
  std::string version{};
  std::map<std::string, File> files{};

  bool operator==(const Inventory&) const = default;
};

constexpr auto jsonFields(json::Tag<Inventory>) {
  using json::field;
  using I = Inventory;
  return json::record<I>("Inventory", field("formatVersion", &I::formatVersion),
                         field("component", &I::component), field("version", &I::version),
                         field("files", &I::files));
}

// connector-install.json, which ties the Connector to its compiler Host.
struct ConnectorDescriptor {
  json::Int formatVersion = 0;
  std::string component{};
  std::string version{};
  std::string hostDirectory{};
  std::string hostSHA256{};
};

constexpr auto jsonFields(json::Tag<ConnectorDescriptor>) {
  using json::field;
  using C = ConnectorDescriptor;
  return json::record<C>("ConnectorDescriptor", field("formatVersion", &C::formatVersion),
                         field("component", &C::component), field("version", &C::version),
                         field("hostDirectory", &C::hostDirectory), field("hostSHA256", &C::hostSHA256));
}

// CompilerHost/compiler-host.json: the Host's own files, relative to its
// directory, with their digests.
struct CompilerHostDescriptor {
  json::Int formatVersion = 0;
  std::string platform{};
  std::string node{};
  std::string entry{};
  std::map<std::string, std::string> files{};
};

constexpr auto jsonFields(json::Tag<CompilerHostDescriptor>) {
  using json::field;
  using H = CompilerHostDescriptor;
  return json::record<H>("CompilerHostDescriptor", field("formatVersion", &H::formatVersion),
                         field("platform", &H::platform), field("node", &H::node), field("entry", &H::entry),
                         field("files", &H::files));
}

// What CheckConnector proves and the Connector's self-test reports back.
struct CompilerHostBinding {
  std::string root{};
  std::string sha256{};

  bool operator==(const CompilerHostBinding&) const = default;
};

constexpr auto jsonFields(json::Tag<CompilerHostBinding>) {
  using json::field;
  using B = CompilerHostBinding;
  return json::record<B>("CompilerHostBinding", field("root", &B::root), field("sha256", &B::sha256));
}

// Extracts the archive, whose SHA-256 must be archiveSHA256, into the new
// directory destination, and proves the result with Verify. On failure
// nothing is left behind: a removal that fails too is joined to the cause.
Status Extract(std::string_view archive, std::string_view archiveSHA256, std::string_view destination,
               std::string_view component, std::string_view version);

// Proves that root holds exactly the files its inventory lists, with their
// sizes and digests, and no other directory; changes nothing.
Result<Inventory> Verify(std::string_view root, std::string_view component,
                         std::optional<std::string_view> version = std::nullopt);

// Verify for a Connector release, then the binding of its descriptor, its
// compiler Host's descriptor and the inventory.
Result<CompilerHostBinding> CheckConnector(std::string_view root, std::string_view version,
                                           std::string_view platform);

// A member name that is safe on every file system the release may land on.
bool archiveName(std::string_view name);

// One JSON value, unknown keys refused, nothing but white space after it.
template <class T>
Status decodeInstalledJSON(std::string_view bytes, T& out) {
  return json::decodePlain(bytes, out,
                           json::PlainOptions().refuseUnknown().onlySpaceAfter("trailing JSON content"));
}

}  // namespace zorv::installation
