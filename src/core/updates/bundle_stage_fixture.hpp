#pragma once

// Test-only: signed Connector and Studio releases for the staging fixture:
// a bundle tree zipped by python3, its contract made from the tree, and a
// stand-in launcher whose self-test reports what the test asks.

#include <functional>
#include <string>
#include <vector>

#include "core/updates/stage.hpp"
#include "core/updates/stage_fixture.hpp"
#include "tests/support/bundle_builder.hpp"

namespace zorv::updates::testing {

using zorv::testing::Bundle;

inline std::string sha(const std::string& s) {
  return encoding::hexEncode(crypto::sha256(std::string_view(s)));
}

struct BundleBuilt {
  Bundle bundle;
  Built built;
  Source source;
};

class BundleStaging : public Staging {
 protected:
  static Source sourceFor(const std::string& component, const std::string& platform) {
    Source s = managerSource();
    s.Component = component;
    s.Host.os = platform.substr(0, platform.find('-'));
    s.Host.arch = platform.substr(platform.find('-') + 1);
    return s;
  }

  static std::string hostSha(const Bundle& b) { return sha(b.files.at("CompilerHost/compiler-host.json")); }

  // The Connector's report for this bundle: the Host beside the script.
  static StandInWrite probe(const Bundle& b, const std::string& version = "1.2.3", bool verified = true) {
    return {.fd = 1,
            .text = R"({"version":")" + version + R"(","compilerHost":{"root":")",
            .afterOwnDirectory = R"(/CompilerHost","sha256":")" + hostSha(b) +
                                 R"("},"installedPayloadVerified":)" + (verified ? "true" : "false") + "}"};
  }

  StandInManager standIn(std::vector<StandInWrite> writes = {}) const {
    StandInManager m;
    m.writes = std::move(writes);
    m.logPath = tree / "runs.log";
    m.recordDir = tree / "records";
    return m;
  }

  // A Connector or Studio release of version 1.2.3 whose launcher is the
  // stand-in; a Connector's reports its Host.
  Bundle bundleFor(const std::string& component, const std::string& platform) const {
    Bundle b = component == "studio" ? zorv::testing::studioBundle("1.2.3", platform, "")
                                     : zorv::testing::connectorBundle("1.2.3", platform, "");
    std::vector<StandInWrite> writes;
    if (component == "connector") writes.push_back(probe(b));
    b.files[b.executable()] = zorv::testing::standInManagerScript(standIn(writes));
    return b;
  }

  static Release releaseFor(const Bundle& b, const std::string& archive) {
    Release r = managerRelease(archive);
    r.component = b.component;
    r.platform = b.platform;
    r.artifact = "zorv-" + b.component + "-1.2.3.zip";
    r.authenticode = true;
    r.info.compatibility = selfupdate::Compatibility{
        .schema = 1, .os = b.platform.substr(0, b.platform.find('-')), .arch = "amd64"};
    r.manager.reset();
    // A bundle without its launcher still gets a contract that Verify takes.
    auto launcher = b.files.find(b.executable());
    const std::string exe = launcher == b.files.end() ? "absent" : launcher->second;
    if (b.component == "studio") {
      r.studio = StudioContract{.protocol = 1,
                                .directory = "Application",
                                .inventorySha256 = sha(b.inventory()),
                                .binarySha256 = sha(exe),
                                .binarySize = static_cast<std::int64_t>(exe.size())};
    } else {
      r.connector = ConnectorContract{.protocol = 1,
                                      .directory = "Application",
                                      .inventorySha256 = sha(b.inventory()),
                                      .hostSha256 = hostSha(b),
                                      .binarySha256 = sha(exe),
                                      .binarySize = static_cast<std::int64_t>(exe.size())};
    }
    return r;
  }

  // The bundle zipped (entries changed by `entries` when set) and signed,
  // its release changed by mutate before signing.
  BundleBuilt buildBundle(Bundle b, std::function<void(Release&)> mutate = {},
                          std::function<void(std::vector<ZipEntry>&)> entries = {}) {
    auto members = b.zipEntries();
    if (entries) entries(members);
    Built built;
    built.archive = zorv::testing::pythonZip(members);
    built.executable = b.files.count(b.executable()) ? b.files.at(b.executable()) : "";
    Release r = releaseFor(b, built.archive);
    if (mutate) mutate(r);
    Source source = sourceFor(b.component, b.platform);
    // A release Verify refuses is staged as it stands: staging's own first
    // step must refuse it.
    auto verified = verifier(source).Verify(envelopeOf(r));
    r.envelope = envelopeOf(r);
    built.release = verified ? *verified : r;
    return {.bundle = std::move(b), .built = std::move(built), .source = std::move(source)};
  }

  Result<StagedRelease> stageBundle(const BundleBuilt& b, const Context& ctx = Context::background()) {
    return stageBytes(b.built.archive, b.built.release, ctx, b.source);
  }
};

}  // namespace zorv::updates::testing
