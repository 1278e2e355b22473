/*
 * Builds connector and studio release bundles for tests, as maps from path to content, with JSON
 * descriptors rendered by fmt from text structs. seal writes the host descriptor first, then a
 * connector descriptor whose hostSHA256 hashes that freshly written host descriptor, so the order
 * matters. zipEntries and layOut both add an inventory of each file's SHA-256 and size, computed
 * from files at call time, and the executables set chooses each file's mode.
 */
#include "tests/support/bundle_builder.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::testing {

namespace {

constexpr const char* kHostDescriptorPath = "CompilerHost/compiler-host.json";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string sha256Hex(const std::string& content) { return encoding::hexEncode(crypto::sha256(content)); }

std::string render(const ConnectorDescriptorText& d) {
  // extra is appended raw after hostSHA256 so a test can add fields; it needs its own leading
  // comma for the result to stay JSON. Values are quoted but not escaped.
  return fmt::format(
      R"({{"formatVersion":{},"component":{},"version":{},"hostDirectory":{},"hostSHA256":{}{}}})"
      "\n",
      d.formatVersion, quoted(d.component), quoted(d.version), quoted(d.hostDirectory), quoted(d.hostSHA256),
      d.extra);
}

std::string render(const HostDescriptorText& d) {
  std::string files;
  for (const auto& [k, v] : d.files) files += (files.empty() ? "" : ",") + quoted(k) + ":" + quoted(v);
  return fmt::format(R"({{"formatVersion":{},"platform":{},"node":{},"entry":{},"files":{{{}}}}})",
                     d.formatVersion, quoted(d.platform), quoted(d.node), quoted(d.entry), files);
}

std::string Bundle::suffix() const { return platform.starts_with("windows-") ? ".exe" : ""; }

std::string Bundle::executable() const {
  return (component == "studio" ? "zorv-studio-desktop" : "zorv-connector") + suffix();
}

// The inventory lists only files, so release-inventory.json never lists itself; the second
// argument puts a comma before every entry after the first.
std::string Bundle::inventory() const {
  std::string entries;
  for (const auto& [name, content] : files) {
    entries += fmt::format(R"({}"{}":{{"sha256":"{}","bytes":{}}})", entries.empty() ? "" : ",", name,
                           sha256Hex(content), content.size());
  }
  return fmt::format(R"({{"formatVersion":1,"component":"{}","version":"{}","files":{{{}}}}})", component,
                     version, entries);
}

// Strips the prefix, so "CompilerHost/bin/node" is listed as "bin/node". The descriptor itself is
// left out, so its content does not depend on its own hash.
HostDescriptorText Bundle::hostDescriptor() const {
  HostDescriptorText d{.platform = platform, .node = "bin/node" + suffix()};
  for (const auto& [name, content] : files) {
    if (name.starts_with("CompilerHost/") && name != kHostDescriptorPath)
      d.files[name.substr(std::string("CompilerHost/").size())] = sha256Hex(content);
  }
  return d;
}

ConnectorDescriptorText Bundle::connectorDescriptor() const {
  auto host = files.find(kHostDescriptorPath);
  // hostSHA256 stays empty while no host descriptor exists, for example before seal.
  return {.version = version, .hostSHA256 = host == files.end() ? "" : sha256Hex(host->second)};
}

// The order is required: the connector descriptor hashes the host descriptor written on the line
// before.
void Bundle::seal() {
  files[kHostDescriptorPath] = render(hostDescriptor());
  files["connector-install.json"] = render(connectorDescriptor());
}

std::vector<ZipEntry> Bundle::zipEntries() const {
  std::vector<ZipEntry> out = {{.name = "release-inventory.json", .content = inventory()}};
  for (const auto& [name, content] : files) {
    // Zip external attributes carry the Unix mode in their high 16 bits; 0100755 is a regular file
    // with mode 755.
    std::uint32_t mode = executables.contains(name) ? 0100755u : 0100644u;
    out.push_back({.name = name, .content = content, .attributes = mode << 16});
  }
  return out;
}

void Bundle::layOut(const std::string& dir) const {
  fs::testing::writeFile(dir + "/release-inventory.json", inventory(), 0600);
  for (const auto& [name, content] : files) {
    std::string path = dir + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // On disk, modes are 0700 or 0600, not the 755 or 644 used in the zip.
    fs::testing::writeFile(path, content, executables.contains(name) ? 0700 : 0600);
  }
}

Bundle connectorBundle(const std::string& version, const std::string& platform, const std::string& program) {
  Bundle b{.component = "connector", .version = version, .platform = platform};
  std::string node = "CompilerHost/bin/node" + b.suffix();
  b.files = {{b.executable(), program},
             {node, "node runtime for " + platform},
             {"CompilerHost/app/q71548.02/src/local-compiler-host.mjs", "export const host = 1;\n"},
             {"CompilerHost/app/q71548.02/package.json", "{}\n"}};
  b.executables = {b.executable(), node};
  // Sealed, so the descriptors match the files above.
  b.seal();
  return b;
}

// Not sealed and without CompilerHost files, so it has no descriptors.
Bundle studioBundle(const std::string& version, const std::string& platform, const std::string& program) {
  Bundle b{.component = "studio", .version = version, .platform = platform};
  std::string tool = "zorv-studio" + b.suffix();
  b.files = {{b.executable(), program}, {tool, "engineering tool"}, {"ui/index.html", "<html></html>\n"}};
  b.executables = {b.executable(), tool};
  return b;
}

}  // namespace zorv::testing
