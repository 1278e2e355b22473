/*
 * Table-driven tests of CheckConnector, which check how it refuses a broken Connector release and
 * what it returns for a good one. Each refusal case builds a Connector bundle for version 1.2.3
 * and applies one edit. It then lays the bundle out in a fresh directory under the ReleaseTree and
 * expects the exact error text, with the whole tree's fingerprint unchanged. The host and
 * descriptor helpers re-render an edited descriptor into the bundle's files. The success test
 * checks, on two platforms, that the returned binding names the CompilerHost directory and the
 * SHA-256 of the Host descriptor file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cctype>
#include "core/installation/installation.hpp"
#include "core/installation/installation_test_support.hpp"
#include "tests/support/archive_tools.hpp"

namespace zorv::installation {
namespace {

using testing::fingerprint;
using zorv::testing::Bundle;
using zorv::testing::connectorBundle;
using zorv::testing::ConnectorDescriptorText;
using zorv::testing::HostDescriptorText;
using zorv::testing::render;

// Relative to the release root; the same string is the key in Bundle::files and appears in the
// expected openat error text.
const std::string kHostPath = "CompilerHost/compiler-host.json";

// The Host descriptor changed, and the Connector descriptor's digest made to
// fit it, so that the change reaches the Host's own rules.
std::function<void(Bundle&)> host(std::function<void(HostDescriptorText&)> change) {
  // The edit is captured by value because the returned function runs later, when the table's rows
  // are applied.
  return [change](Bundle& b) {
    HostDescriptorText h = b.hostDescriptor();
    change(h);
    b.files[kHostPath] = render(h);
    // Re-rendered only after the Host file is replaced, so the new Connector descriptor reflects
    // the edited Host rather than the original one.
    b.files["connector-install.json"] = render(b.connectorDescriptor());
  };
}

// Only connector-install.json is rewritten, so an edit to hostSHA256, such as 64 'c' characters,
// no longer matches the Host descriptor on disk.
std::function<void(Bundle&)> descriptor(std::function<void(ConnectorDescriptorText&)> change) {
  return [change](Bundle& b) {
    ConnectorDescriptorText d = b.connectorDescriptor();
    change(d);
    b.files["connector-install.json"] = render(d);
  };
}

// A null edit leaves the bundle as built; component overrides the bundle's own, so "studio" makes
// the inventory fail before any Connector check.
struct ConnectorCase {
  std::string name;
  std::function<void(Bundle&)> edit;
  std::string want;
  std::string platform = "linux-amd64";
  std::string component = "connector";
};

class CheckConnectorTable : public testing::ReleaseTree {};

// Rows follow the order in which CheckConnector's steps refuse, and each edit breaks just one
// step, so a wrong row order would surface an earlier step's error instead.
TEST_F(CheckConnectorTable, RefusesInStepOrderAndChangesNothing) {
  const std::vector<ConnectorCase> cases = {
      {.name = "Verify's error",
       .edit = nullptr,
       .want = "invalid installed release inventory",
       .component = "studio"},
      {.name = "descriptor unlisted",
       .edit = [](Bundle& b) { b.files.erase("connector-install.json"); },
       .want = "installed Connector descriptor missing or oversized"},
      {.name = "descriptor of 4097 bytes",
       .edit =
           [](Bundle& b) {
             std::string& d = b.files["connector-install.json"];
             // Pads with spaces to exactly 4097 bytes, one past kMaxConnectorDescriptorBytes;
             // spaces keep the JSON valid, so only the size can be refused.
             d.append(4097 - d.size(), ' ');
           },
       .want = "installed Connector descriptor missing or oversized"},
      {.name = "descriptor formatVersion 2",
       .edit = descriptor([](ConnectorDescriptorText& d) { d.formatVersion = 2; }),
       .want = "invalid installed Connector descriptor"},
      {.name = "descriptor component studio",
       .edit = descriptor([](ConnectorDescriptorText& d) { d.component = "studio"; }),
       .want = "invalid installed Connector descriptor"},
      {.name = "descriptor of another version",
       .edit = descriptor([](ConnectorDescriptorText& d) { d.version = "1.2.4"; }),
       .want = "invalid installed Connector descriptor"},
      {.name = "hostDirectory Host",
       .edit = descriptor([](ConnectorDescriptorText& d) { d.hostDirectory = "Host"; }),
       .want = "invalid installed Connector descriptor"},
      {.name = "upper-case hostSHA256",
       .edit = descriptor([](ConnectorDescriptorText& d) {
         // The cast to unsigned char keeps toupper defined for every char value.
         for (char& c : d.hostSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       .want = "invalid installed Connector descriptor"},
      {.name = "descriptor with an unknown key",
       .edit = descriptor([](ConnectorDescriptorText& d) { d.extra = R"(,"x":1)"; }),
       .want = "invalid installed Connector descriptor"},
      {.name = "Host descriptor of 8388609 bytes",
       .edit =
           [](Bundle& b) {
             // 8388609 is kMaxHostDescriptorBytes plus one; the Connector descriptor is
             // re-rendered afterwards so that only the size, not a digest mismatch, is refused.
             b.files[kHostPath].append(8388609 - b.files[kHostPath].size(), ' ');
             b.files["connector-install.json"] = render(b.connectorDescriptor());
           },
       .want = "installed compiler Host descriptor oversized"},
      {.name = "Host descriptor absent",
       .edit = [](Bundle& b) { b.files.erase(kHostPath); },
       .want = "openat CompilerHost/compiler-host.json: no such file or directory"},
      {.name = "another digest than hostSHA256",
       .edit = descriptor([](ConnectorDescriptorText& d) { d.hostSHA256 = std::string(64, 'c'); }),
       .want = "installed compiler Host identity mismatch"},
      {.name = "another platform",
       .edit = host([](HostDescriptorText& h) { h.platform = "linux-arm64"; }),
       .want = "installed compiler Host identity mismatch"},
      {.name = "bin/node on windows-amd64",
       .edit = host([](HostDescriptorText& h) { h.node = "bin/node"; }),
       .want = "installed compiler Host identity mismatch",
       .platform = "windows-amd64"},
      {.name = "another entry",
       .edit = host([](HostDescriptorText& h) { h.entry = "app/other.mjs"; }),
       .want = "installed compiler Host identity mismatch"},
      {.name = "empty node digest",
       .edit = host([](HostDescriptorText& h) { h.files["bin/node"] = ""; }),
       .want = "installed compiler Host identity mismatch"},
      {.name = "no zorv-connector",
       .edit = [](Bundle& b) { b.files.erase(b.executable()); },
       .want = "installed compiler Host identity mismatch"},
      {.name = "a digest differing",
       .edit =
           host([](HostDescriptorText& h) { h.files["app/q71548.02/package.json"] = std::string(64, 'd'); }),
       .want = "installed compiler Host file inventory mismatch"},
      {.name = "an inventory file the descriptor lacks",
       .edit = [](Bundle& b) { b.files["CompilerHost/extra.txt"] = "x"; },
       .want = "installed compiler Host file inventory mismatch"},
      {.name = "one file more in the descriptor",
       .edit = host([](HostDescriptorText& h) { h.files["more.txt"] = std::string(64, 'e'); }),
       .want = "installed compiler Host is incomplete"},
  };
  for (const ConnectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory r0, r1 and so on, numbered by its index in cases, so no
    // layout collides with an earlier one.
    std::string root = tree / ("r" + std::to_string(&c - cases.data()));
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    Bundle b = connectorBundle("1.2.3", c.platform, "#!/bin/sh\n");
    b.component = c.component;
    if (c.edit) c.edit(b);
    b.layOut(root);
    // Taken after the layout and before the call, so an equal fingerprint afterwards shows that
    // CheckConnector wrote nothing anywhere in the tree.
    std::string before = fingerprint(tree.path());
    auto got = CheckConnector(root, "1.2.3", c.platform);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(fingerprint(tree.path()), before);
  }
}

TEST_F(CheckConnectorTable, BindsTheHostOnEachPlatform) {
  for (std::string platform : {"linux-amd64", "windows-amd64"}) {
    SCOPED_TRACE(platform);
    std::string root = tree / platform;
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    connectorBundle("1.2.3", platform, "#!/bin/sh\n").layOut(root);
    auto got = CheckConnector(root, "1.2.3", platform);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // The binding's root is the release root joined with the CompilerHost directory, not the
    // descriptor file.
    EXPECT_EQ(got->root, root + "/CompilerHost");
    // sha256sum prints the hex digest first, so its first 64 characters are compared with the
    // binding's lower-case digest.
    std::string sum = zorv::testing::runTool("/usr/bin/sha256sum", {root + "/" + kHostPath}, "");
    EXPECT_EQ(got->sha256, sum.substr(0, 64));
  }
}

}  // namespace
}  // namespace zorv::installation
