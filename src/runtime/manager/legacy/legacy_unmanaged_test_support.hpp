/*
 * Builds a complete unmanaged legacy installation inside a temporary test tree, so tests can load
 * a controller against it and replay a cutover. The UnmanagedInstallation constructor does all the
 * setup. It fixes directory modes, copies the fake docker binary, lays out the PKI, fills the
 * three engine containers, then calls serve() and writeEnrollment(). controller(), reviewed(),
 * source(), request(), confirming() and journal() all derive their records from the same policies
 * and containers, so their digests agree. If a test edits a container or the policies after
 * construction, it must call serve() or writeEnrollment() again before building a controller.
 */
#pragma once

// Test-only: an unmanaged legacy installation as the conversion tool leaves
// it, in a root-owned tree: the original source enrollment declaring the
// Compose source, the stand-in Docker client serving the api, gateway and
// mysql inspections, the gateway's OPC UA PKI made by openssl, and the
// version 2 cutover journal with its source record, probe request and
// readback report written through their digests.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/record.hpp"
#include "core/handover/handover_test_support.hpp"
#include "runtime/manager/legacy/legacy_transport.hpp"
#include "runtime/manager/legacy/legacy_unmanaged.hpp"
#include "runtime/manager/legacy/original_source_enrollment.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/migration_builder.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/x509_identity.hpp"

namespace zorv::manager::testing {

// Resolves under ZORV_BUILD_DIR and falls back to the working directory when it is unset. For
// example, with the variable unset, "zorv-fake-docker" gives "./tests/fakes/zorv-fake-docker".
inline std::string fakeBinaryPath(const std::string& name) {
  const char* dir = std::getenv("ZORV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/fakes/" + name;
}

// Returns the hex encoding of the SHA-256 of the bytes, not of the bytes themselves. writeRecord
// uses it so that a digest covers exactly what landed on disk.
inline std::string hexOf(std::string_view bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// The request id appears in the journal, the source record, the request's operationId and the
// source file name. The probe id appears in the probe file name and in the request and the proof.
inline constexpr const char* kRequestId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
inline constexpr const char* kUnmanagedProbe = "5e0d2b4c-1a3f-4e6d-8c9b-0a1b2c3d4e5f";
inline constexpr const char* kStartedAt = "2026-12-14T10:00:00Z";
// These values sit in the api container's environment and again in source(). Both places read
// these constants, so they cannot drift apart.
inline const std::string kAPISecret = std::string(40, 's');
inline const std::string kCredentialsKey = std::string(32, 'k');

// One container as the engine reports it, with what both the owner
// inspection and the migration review read.
struct EngineContainer {
  // mounts, networks and bindings are raw JSON fragments that document() splices in verbatim, so
  // each must be valid JSON on its own.
  std::string id, image, name, service;
  std::vector<std::string> env;
  std::string mounts = "[]";
  std::string networks = "{}";
  bool running = false;
  std::string status = "exited";
  long pid = 0;
  long exitCode = 0;
  std::string startedAt = kStartedAt;
  std::string restart = "no";
  std::string bindings = "{}";

  // Builds a one-element array shaped like a docker inspect result. Each env entry is JSON-encoded
  // and the entries are comma-joined, so {"A=1","B=2"} becomes "A=1","B=2" inside Env. The other
  // strings go in unescaped, so they must not contain quotes. The name gets a leading "/", and the
  // Compose project label is always "plant".
  [[nodiscard]] std::string document() const {
    std::string e;
    for (const std::string& v : env) {
      if (!e.empty()) e += ',';
      e += json::encode(v);
    }
    return R"([{"Id":")" + id + R"(","Image":")" + image + R"(","Name":"/)" + name +
           R"(","Config":{"Env":[)" + e +
           R"(],"Labels":{"com.docker.compose.project":"plant","com.docker.compose.service":")" + service +
           R"("}},"HostConfig":{"RestartPolicy":{"Name":")" + restart +
           R"(","MaximumRetryCount":0},"PortBindings":)" + bindings + R"(},"State":{"Status":")" + status +
           R"(","Running":)" + (running ? "true" : "false") +
           R"(,"Restarting":false,"Dead":false,"OOMKilled":false,"Pid":)" + std::to_string(pid) +
           R"(,"ExitCode":)" + std::to_string(exitCode) + R"(,"StartedAt":")" + startedAt +
           R"(","FinishedAt":"2026-12-14T11:00:00Z"},"NetworkSettings":{"Ports":{},"Networks":)" + networks +
           R"(},"Mounts":)" + mounts + "}]";
  }
};

// Takes the container id and the "sha256:"-prefixed image from hex64 of one character each.
// pinOf('1','5') therefore matches api.id = hex64('1') and api.image = "sha256:" + hex64('5') in
// the constructor.
inline LegacyPin pinOf(char id, char image) { return {hex64(id), "sha256:" + hex64(image)}; }

// The three reviewed policies of a Compose deployment no installer manages.
inline originalSourcePolicies unmanagedPolicies() {
  // The digests chain, so the order matters. source holds the digest of legacy, and capture holds
  // that same legacy digest plus the digest of source. Editing p.legacy or p.source after the
  // digest lines leaves stale values behind.
  originalSourcePolicies p;
  p.legacy = {1,
              "plant-7",
              "line.a",
              "legacy-4.2",
              "plant",
              8080,
              {{"api", pinOf('1', '5')}, {"gateway", pinOf('2', '6')}}};
  p.source = {1, "plant-7", "line.a", originalPolicyDigest(p.legacy), pinOf('3', '7')};
  originalInstallationPolicy& c = p.capture;
  c.formatVersion = 1;
  c.projectId = "plant-7";
  c.profileId = "line.a";
  c.legacyPolicySha256 = p.source.legacyPolicySha256;
  c.sourcePolicySha256 = originalPolicyDigest(p.source);
  c.protocolVersion = "v3";
  // capture lists four containers, while legacy pins only api and gateway and source pins the
  // mysql pair.
  c.containers = {{"api", pinOf('1', '5')},
                  {"gateway", pinOf('2', '6')},
                  {"mysql", pinOf('3', '7')},
                  {"web", pinOf('4', '8')}};
  c.hostPaths = {"/srv/plant/conf", "/srv/plant/data"};
  c.tools = {{"/usr/local/libexec/r4417-update", hex64('b')}};
  UnmanagedComposeSource s;
  s.formatVersion = 1;
  s.kind = "zorv-unmanaged-compose-source";
  s.projectId = "plant-7";
  s.profileId = "line.a";
  s.buildId = p.legacy.buildId;
  s.protocolVersion = c.protocolVersion;
  s.composeProject = p.legacy.composeProject;
  s.runtimeRoot = "/srv/plant";
  s.containers = c.containers;
  // Gives each captured role an image reference, such as "plant/api:4" for api.
  for (const auto& [role, unused] : c.containers) s.imageReferences[role] = "plant/" + role + ":4";
  s.deploymentFiles = {{".env", hex64('e')}, {"compose.yaml", hex64('f')}};
  c.unmanaged = s;
  return p;
}

// The gateway's PKI tree; making the identity is the slow part, so it is
// made once.
struct GatewayIdentity {
  zorv::testing::X509Maker maker;
  // Members initialize in declaration order. maker must therefore come first, and key must be made
  // before client and ca, which both sign with it.
  std::string key = maker.key(zorv::testing::X509Maker::rsaKey(2048));
  std::string client =
      maker.certificate(key, {.altNames = {"URI:urn:plant:client"}, .extendedKeyUsage = "clientAuth"});
  // ca stays in the form maker.certificate returns and is written as ca.der. client goes through
  // maker.pem before it is written.
  std::string ca = maker.certificate(key, {.altNames = {"URI:urn:ca:a"}});

  static GatewayIdentity& shared() {
    // A function-local static is built once, on the first call, and C++11 makes that
    // initialization thread-safe. The RSA key is therefore generated once per test binary.
    static GatewayIdentity g;
    return g;
  }
  void layOut(const std::string& root) {
    put(root, "own/certs/client_certificate.pem", maker.pem(client));
    put(root, "own/private/private_key.pem", zorv::testing::X509Maker::pkcs8Pem(key));
    put(root, "trusted/certs/ca.der", ca);
  }
  static void put(const std::string& root, const std::string& rel, const std::string& content) {
    // Creates any missing parent directories first, so layOut works on an empty root. Every file
    // is written with mode 0644.
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    fs::testing::writeFile(root + "/" + rel, content, 0644);
  }
};

using TestController = LegacyController;

// Each instance owns its own tree, so tests can mutate one installation without affecting others.
class UnmanagedInstallation {
 public:
  UnmanagedInstallation() {
    namespace sfs = std::filesystem;
    // The loop below creates data, config and bin with mode 0700. Then stateRoot, which
    // create_directories made implicitly, and bin are reopened to 0755, so only data and config
    // stay private. The stateRoot chmod must come after the loop because the directory does not
    // exist before it.
    EXPECT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = validConfig();
    config.stateRoot = tree / "state";
    paths = productionLegacyPaths();
    paths.stateRoot = config.stateRoot;
    for (const std::string& dir : {config.stateRoot + "/data", config.stateRoot + "/config", tree / "bin"}) {
      sfs::create_directories(dir);
      EXPECT_EQ(::chmod(dir.c_str(), 0700), 0);
    }
    EXPECT_EQ(::chmod(config.stateRoot.c_str(), 0755), 0);
    EXPECT_EQ(::chmod((tree / "bin").c_str(), 0755), 0);
    docker.tools.docker = tree / "bin/docker";
    // std::filesystem::copy_file throws when the destination already exists; this works only
    // because each tree is fresh.
    std::filesystem::copy_file(fakeDocker(), docker.tools.docker);
    EXPECT_EQ(::chmod(docker.tools.docker.c_str(), 0755), 0);
    policies = unmanagedPolicies();
    pkiDirectory = tree / "gateway/pki";
    GatewayIdentity::shared().layOut(pkiDirectory);
    api.id = hex64('1');
    api.image = "sha256:" + hex64('5');
    api.name = "plant-api-1";
    api.service = "api";
    api.env = {"JWT_SECRET=" + kAPISecret, "CREDENTIALS_KEY=" + kCredentialsKey,
               "DATABASE_URL=mysql://plant:pw@mysql:3306/plant_db"};
    // This api address is the one the endpoint in source() is built on. The host port 8080 in the
    // bindings also appears in the legacy policy and in beforeOf.
    api.networks = R"({"plant_default":{"IPAddress":"172.18.0.4","GlobalIPv6Address":"","Aliases":["api"]}})";
    api.exitCode = 143;
    api.bindings = R"({"3000/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"}]})";
    gateway.id = hex64('2');
    gateway.image = "sha256:" + hex64('6');
    gateway.name = "plant-gateway-1";
    gateway.service = "gateway";
    gateway.env = {"OPCUA_PKI_DIR=/app/pki"};
    // The bind mount's source is the real pkiDirectory, so the inspection points the hooks at the
    // PKI laid out above.
    gateway.mounts = R"([{"Type":"bind","Source":")" + pkiDirectory + R"(","Destination":"/app/pki"}])";
    mysql.id = hex64('3');
    mysql.image = "sha256:" + hex64('7');
    mysql.name = "plant-mysql-1";
    mysql.service = "mysql";
    mysql.networks =
        R"({"plant_default":{"IPAddress":"172.18.0.2","GlobalIPv6Address":"","Aliases":["mysql"]}})";
    mysql.running = true;
    mysql.status = "running";
    mysql.pid = 4242;
    serve();
    writeEnrollment();
  }

  static std::string fakeDocker() { return fakeBinaryPath("zorv-fake-docker"); }

  // The stand-in's documents as the containers stand now.
  void serve() const {
    // Writes bin/inspect-<id>.json for each container, using the current field values. No file is
    // written for web, which capture also lists.
    for (const EngineContainer* c : {&api, &gateway, &mysql}) {
      fs::testing::writeFile(tree / ("bin/inspect-" + c->id + ".json"), c->document());
    }
  }

  void writeEnrollment() const {
    // The policies digest is taken from the current policies member, so calling this again after
    // editing them keeps the file self-consistent. The file is written with mode 0600.
    originalSourceEnrollment e{.formatVersion = 1,
                               .projectId = "plant-7",
                               .profileId = "line.a",
                               .reviewSha256 = hex64('9'),
                               .policiesSha256 = originalPolicyDigest(policies),
                               .policies = policies};
    fs::testing::writeFile(config.stateRoot + "/config/original-source.json", json::encode(e, true), 0600);
  }

  // A loaded controller over the stand-in, with the hooks installed.
  std::shared_ptr<TestController> controller() const {
    // c->paths points at this object's member, so the controller must not outlive the
    // installation. If the host cannot be built, the failure is recorded and c->host stays unset.
    auto c = std::make_shared<TestController>();
    c->enrollment = config;
    c->policy = policies.legacy;
    c->paths = &paths;
    auto host = newLegacyDockerHost(config, c->policy, docker);
    EXPECT_TRUE(host) << (host ? "" : host.error().text());
    if (host) c->host = *host;
    EXPECT_TRUE(configureUnmanagedLegacy(*c));
    return c;
  }

  // The reviewed record of a container as the hooks see it.
  migrationContainer reviewed(const EngineContainer& c) const {
    auto host = newLegacyDockerHost(config, policies.legacy, docker);
    // The lambda holds its own copy of the host and answers each inspection by running "inspect
    // <id>" through the fake docker.
    containerInspector inspect = [h = *host](const Context& ctx, std::string_view id) {
      return h->run(ctx, {"inspect", std::string(id)});
    };
    auto r =
        reviewedMigrationContainer(Context::background(), c.id, c.image, c.service, inspect, policies.legacy);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // Returns an empty record after a failed review, so callers still get a value while the EXPECT
    // marks the test as failed.
    return r ? *r : migrationContainer{};
  }

  unmanagedLegacySource source() const {
    // Reads the PKI files from disk rather than from GatewayIdentity. A failed load yields a
    // default receipt, and with it an empty certificate digest.
    auto pki = LoadLegacyNodePKI(pkiDirectory);
    EXPECT_TRUE(pki) << (pki ? "" : pki.error().text());
    return {.formatVersion = 1,
            .projectId = "plant-7",
            .profileId = "line.a",
            .requestId = kRequestId,
            .candidateBuildId = "candidate-1",
            .releaseName = "candidate-1-0123456789abcdef",
            .policySha256 = legacyPolicyDigest(policies.legacy),
            .policiesSha256 = originalPolicyDigest(policies),
            .apiConfigSha256 = migrationConfigDigest(reviewed(api)),
            .gatewayConfigSha256 = migrationConfigDigest(reviewed(gateway)),
            .mysqlSha256 = migrationContainerDigest(reviewed(mysql)),
            .catalogSha256 = *handover::testing::validCatalog().Digest(),
            .endpoint = "mysql://plant:pw@172.18.0.2:3306/plant_db",
            .authSecret = kAPISecret,
            .credentialsKey = kCredentialsKey,
            .pkiDirectory = pkiDirectory,
            .pki = pki ? pki->Receipt() : LegacyPKIReceipt{}};
  }

  handover::Request request(const unmanagedLegacySource& s) const {
    handover::Request q;
    q.protocol = std::string(handover::kReadbackProtocol);
    q.projectId = "plant-7";
    q.profileId = "line.a";
    q.sourceBuildId = policies.legacy.buildId;
    q.candidateBuildId = "candidate-1";
    q.operationId = kRequestId;
    q.probeId = kUnmanagedProbe;
    // Taking the certificate digest from the given source ties the request to the same PKI receipt
    // that journal() records.
    q.clientCertificateSha256 = s.pki.certificateSha256;
    q.catalog = handover::testing::validCatalog();
    return q;
  }

  static handover::Report confirming(const handover::Request& q) {
    handover::Report r;
    r.protocol = q.protocol;
    r.projectId = q.projectId;
    r.profileId = q.profileId;
    r.sourceBuildId = q.sourceBuildId;
    r.candidateBuildId = q.candidateBuildId;
    r.operationId = q.operationId;
    r.probeId = q.probeId;
    r.clientCertificateSha256 = q.clientCertificateSha256;
    r.catalogSha256 = *q.catalog.Digest();
    // Each catalog group adds its leaf count to commands and one to connections, while sessions
    // counts distinct connection keys. For example, groups of 3 and 2 leaves that share one key
    // give commands 5, checked 5, connections 2 and sessions 1.
    std::set<std::string> sessions;
    for (const auto& g : *q.catalog.groups) {
      r.commands += static_cast<json::Int>(g.leaves.size());
      r.connections += 1;
      sessions.insert(g.connection.Key());
    }
    r.checked = r.commands;
    r.sessions = static_cast<json::Int>(sessions.size());
    r.readOnly = true;
    r.sessionsClosed = true;
    return r;
  }

  static LegacyContainer beforeOf(const EngineContainer& c) {
    // Describes every container as running under "unless-stopped" with process id 4100, whatever
    // the engine container's own state. Only api gets APIPort 8080; the others get 0.
    return {.ID = c.id,
            .Image = c.image,
            .ComposeProject = "plant",
            .Service = c.service,
            .Status = "running",
            .StartedAt = c.startedAt,
            .FinishedAt = "0001-01-01T00:00:00Z",
            .RestartPolicy = "unless-stopped",
            .ProcessID = 4100,
            .Running = true,
            .APIPort = c.service == "api" ? 8080 : 0};
  }

  // A stopped version 2 journal whose records are written through their
  // digests.
  legacyJournal journal() const {
    legacyJournal j;
    j.formatVersion = 2;
    j.projectId = "plant-7";
    j.profileId = "line.a";
    j.requestId = kRequestId;
    j.candidateBuildId = "candidate-1";
    j.policySha256 = legacyPolicyDigest(policies.legacy);
    j.phase = "stopped";
    j.updatedAt = "2026-12-14T11:00:00Z";
    j.before = {{"api", beforeOf(api)}, {"gateway", beforeOf(gateway)}};
    // The source record is built once, and the request is derived from that same record. This
    // keeps the certificate digest in the probe request equal to the one in the stored source.
    unmanagedLegacySource s = source();
    handover::Request q = request(s);
    // The source record is pretty-printed and the request is encoded compactly. Each digest covers
    // exactly the bytes written, so encoding either one differently elsewhere would not reproduce
    // the stored digest.
    j.unmanaged = unmanagedLegacyProof{.contextSha256 = writeRecord(sourcePath(), json::encode(s, true)),
                                       .probeId = kUnmanagedProbe,
                                       .requestSha256 = writeRecord(probePath(), json::encode(q)),
                                       .readback = confirming(q)};
    return j;
  }

  [[nodiscard]] std::string sourcePath() const {
    // Both record files live under data, which the constructor leaves at 0700. They are named by
    // the request id and the probe id respectively.
    return config.stateRoot + "/data/legacy-unmanaged-" + kRequestId + "-source.json";
  }
  [[nodiscard]] std::string probePath() const {
    return config.stateRoot + "/data/legacy-unmanaged-" + kUnmanagedProbe + "-probe.json";
  }
  // Writes the file with mode 0600, then returns hexOf of the same bytes.
  static std::string writeRecord(const std::string& path, const std::string& bytes) {
    fs::testing::writeFile(path, bytes, 0600);
    return hexOf(bytes);
  }

  fs::testing::TestTree tree{"/run"};
  Config config;
  LegacyPaths paths;
  LegacyDockerOptions docker;
  originalSourcePolicies policies;
  std::string pkiDirectory;
  EngineContainer api, gateway, mysql;
};

}  // namespace zorv::manager::testing
