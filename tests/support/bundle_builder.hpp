#pragma once

// Test-only: installed application releases of the Connector and the
// engineering tool, as trees of contents with their inventory and
// descriptors, ready to be laid out on disk or zipped.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/zip_tools.hpp"

namespace zorv::testing {

std::string sha256Hex(const std::string& content);

struct ConnectorDescriptorText {
  int formatVersion = 1;
  std::string component = "connector";
  std::string version{};
  std::string hostDirectory = "CompilerHost";
  std::string hostSHA256{};
  // Written verbatim before the closing brace, such as `,"x":1`.
  std::string extra{};
};
std::string render(const ConnectorDescriptorText& d);

struct HostDescriptorText {
  int formatVersion = 1;
  std::string platform{};
  std::string node{};
  std::string entry = "app/q71548.02/src/local-compiler-host.mjs";
  std::map<std::string, std::string> files{};
};
std::string render(const HostDescriptorText& d);

struct Bundle {
  std::string component{};
  std::string version{};
  std::string platform{};
  // Every file but the inventory, by path relative to the release.
  std::map<std::string, std::string> files{};
  std::set<std::string> executables{};

  [[nodiscard]] std::string suffix() const;
  // zorv-connector or zorv-studio-desktop, with the platform's suffix.
  [[nodiscard]] std::string executable() const;
  // The inventory of the files as they are now.
  [[nodiscard]] std::string inventory() const;
  // The Host descriptor and the Connector descriptor made from the Host's
  // files as they are now.
  void seal();
  [[nodiscard]] HostDescriptorText hostDescriptor() const;
  [[nodiscard]] ConnectorDescriptorText connectorDescriptor() const;

  // The inventory first, then the files in path order.
  [[nodiscard]] std::vector<ZipEntry> zipEntries() const;
  // Writes the release beneath dir, which must exist.
  void layOut(const std::string& dir) const;
};

// A Connector release whose executable holds `program`; sealed.
Bundle connectorBundle(const std::string& version, const std::string& platform, const std::string& program);
// A Studio release whose launcher holds `program`.
Bundle studioBundle(const std::string& version, const std::string& platform, const std::string& program);

}  // namespace zorv::testing
