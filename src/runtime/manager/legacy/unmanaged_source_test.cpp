#include "runtime/manager/legacy/unmanaged_source.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/legacy/legacy_test_support.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/error_text.hpp"

namespace zorv::manager {
namespace {

std::string hex(char c) { return std::string(64, c); }

UnmanagedComposeSource validSource() {
  UnmanagedComposeSource s;
  s.formatVersion = 1;
  s.kind = "zorv-unmanaged-compose-source";
  s.projectId = "plant-7";
  s.profileId = "line.a";
  s.buildId = "legacy-4.2";
  s.protocolVersion = "v3";
  s.composeProject = "plant";
  s.runtimeRoot = "/srv/plant";
  const char* roles[] = {"api", "gateway", "mysql", "web"};
  char c = '1';
  for (const char* role : roles) {
    s.containers[role] = {hex(c), "sha256:" + hex(static_cast<char>(c + 4))};
    s.imageReferences[role] = std::string("registry.example/plant/") + role + ":4.2";
    ++c;
  }
  s.deploymentFiles = {{".env", hex('a')}, {"compose.yaml", hex('b')}, {"releases/4.2/app.yaml", hex('c')}};
  s.transientDirectories = {"runtime/network-control", "runtime/system-actions"};
  return s;
}

TEST(UnmanagedComposeSource, ValidateReportsTheFirstBrokenRuleInOrder) {
  const std::string identity = "explicit unmanaged Compose identity/build/protocol required";
  const std::string canonical = "canonical reviewed unmanaged Compose root required";
  const std::string overlap = "unmanaged Compose root overlaps protected or volatile system state";
  const std::string complete = "complete unmanaged core and optional camera pair required";
  const std::string inventory = "exact unmanaged container/image/reference inventory required";
  const std::string files = "reviewed unmanaged deployment files and complete camera pair required";
  const std::string leaf = "exact unmanaged deployment leaf/hash required";
  const std::string sorted = "exact sorted unmanaged transient directories required";
  using Edit = std::function<void(UnmanagedComposeSource&)>;
  auto root = [](std::string r) { return Edit([r](UnmanagedComposeSource& s) { s.runtimeRoot = r; }); };
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"version", [](auto& s) { s.formatVersion = 2; }, identity},
      {"kind", [](auto& s) { s.kind = "zorv-compose-source"; }, identity},
      {"project", [](auto& s) { s.projectId = "-plant"; }, identity},
      {"build", [](auto& s) { s.buildId = ""; }, identity},
      {"compose project", [](auto& s) { s.composeProject = "a b"; }, identity},
      {"protocol empty", [](auto& s) { s.protocolVersion = ""; }, identity},
      {"protocol 33 bytes", [](auto& s) { s.protocolVersion = std::string(33, 'v'); }, identity},
      {"protocol 32 bytes", [](auto& s) { s.protocolVersion = std::string(32, 'v'); }, ""},
      {"protocol LF", [](auto& s) { s.protocolVersion = "v\n3"; }, identity},
      {"identity before root",
       [](auto& s) {
         s.kind = "";
         s.runtimeRoot = "x";
       },
       identity},
      {"relative root", root("srv/plant"), canonical},
      {"trailing slash", root("/srv/plant/"), canonical},
      {"dot dot", root("/srv/../plant"), canonical},
      {"slash", root("/"), canonical},
      {"backslash", root("/srv/pl\\ant"), canonical},
      {"CR", root("/srv/plant\r"), canonical},
      {"var lib holds the state root", root("/var/lib"), overlap},
      {"below run", root("/run/plant"), overlap},
      {"var", root("/var"), overlap},
      {"opt", root("/opt"), overlap},
      {"releases", root("/opt/zorv-runtime/releases"), overlap},
      {"below releases", root("/opt/zorv-runtime/releases/x"), overlap},
      {"runtime project", root("/var/lib/zorv-runtime/project"), overlap},
      {"sibling of the project", root("/var/lib/zorv-runtime/plant"), ""},
      {"prefix without slash", root("/etcetera"), ""},
      {"docker", root("/var/lib/docker"), overlap},
      {"below docker", root("/var/lib/docker/volumes"), overlap},
      {"proc", root("/proc"), overlap},
      {"usr", root("/usr/local/plant"), overlap},
      {"three containers",
       [](auto& s) {
         s.containers.erase("web");
         s.imageReferences.erase("web");
       },
       complete},
      {"five containers",
       [](auto& s) {
         s.containers["camera-app"] = {hex('9'), "sha256:" + hex('0')};
         s.imageReferences["camera-app"] = "cam:1";
       },
       complete},
      {"references short", [](auto& s) { s.imageReferences.erase("web"); }, complete},
      {"unknown role",
       [](auto& s) {
         s.containers["worker"] = s.containers["web"];
         s.containers.erase("web");
         s.imageReferences["worker"] = s.imageReferences["web"];
         s.imageReferences.erase("web");
       },
       inventory},
      {"short id", [](auto& s) { s.containers["api"].id = std::string(63, 'a'); }, inventory},
      {"upper id", [](auto& s) { s.containers["api"].id = std::string(64, 'A'); }, inventory},
      {"bare image", [](auto& s) { s.containers["api"].image = hex('5'); }, inventory},
      {"same id twice", [](auto& s) { s.containers["web"].id = s.containers["api"].id; }, inventory},
      {"reference for another role",
       [](auto& s) {
         s.imageReferences["other"] = s.imageReferences["web"];
         s.imageReferences.erase("web");
       },
       inventory},
      {"bad reference", [](auto& s) { s.imageReferences["web"] = "-web"; }, inventory},
      {"camera pair",
       [](auto& s) {
         s.containers["camera-app"] = {hex('9'), "sha256:" + hex('0')};
         s.containers["camera-mediamtx"] = {hex('8'), "sha256:" + hex('0')};
         s.imageReferences["camera-app"] = "cam:1";
         s.imageReferences["camera-mediamtx"] = "mediamtx:1";
       },
       ""},
      {"one file",
       [](auto& s) {
         s.deploymentFiles = {{".env", hex('a')}};
       },
       files},
      {"129 files",
       [](auto& s) {
         for (int i = 0; i < 126; ++i) s.deploymentFiles["releases/f" + std::to_string(i)] = hex('d');
       },
       files},
      {"128 files",
       [](auto& s) {
         for (int i = 0; i < 125; ++i) s.deploymentFiles["releases/f" + std::to_string(i)] = hex('d');
       },
       ""},
      {"no env", [](auto& s) { s.deploymentFiles.erase(".env"); }, files},
      {"empty env digest", [](auto& s) { s.deploymentFiles[".env"] = ""; }, files},
      {"no compose", [](auto& s) { s.deploymentFiles.erase("compose.yaml"); }, files},
      {"climbs out", [](auto& s) { s.deploymentFiles["releases/../../etc/passwd"] = hex('d'); }, leaf},
      {"outside releases", [](auto& s) { s.deploymentFiles["docker/app.yaml"] = hex('d'); }, leaf},
      {"absolute", [](auto& s) { s.deploymentFiles["/releases/x"] = hex('d'); }, leaf},
      {"not cleaned", [](auto& s) { s.deploymentFiles["releases/./x"] = hex('d'); }, leaf},
      {"backslash", [](auto& s) { s.deploymentFiles["releases/a\\b"] = hex('d'); }, leaf},
      {"LF", [](auto& s) { s.deploymentFiles["releases/a\nb"] = hex('d'); }, leaf},
      {"upper digest", [](auto& s) { s.deploymentFiles["compose.yaml"] = std::string(64, 'B'); }, leaf},
      {"three transient", [](auto& s) { s.transientDirectories.push_back("runtime/x"); },
       "bounded known unmanaged transient directories required"},
      {"unsorted",
       [](auto& s) {
         s.transientDirectories = {"runtime/system-actions", "runtime/network-control"};
       },
       sorted},
      {"twice",
       [](auto& s) {
         s.transientDirectories = {"runtime/system-actions", "runtime/system-actions"};
       },
       sorted},
      {"unknown", [](auto& s) { s.transientDirectories = {"runtime/logs"}; }, sorted},
      {"none", [](auto& s) { s.transientDirectories.clear(); }, ""},
  };
  for (const Case& c : cases) {
    UnmanagedComposeSource s = validSource();
    c.edit(s);
    EXPECT_EQ(errorText(s.validate()), c.want) << c.name;
  }
}

TEST(UnmanagedComposeSource, MatchesEveryComparedMemberAndTheWholeMap) {
  const UnmanagedComposeSource s = validSource();
  auto pins = s.containers;
  EXPECT_TRUE(s.matches("plant-7", "line.a", "legacy-4.2", "v3", pins, "plant"));
  EXPECT_FALSE(s.matches("plant-8", "line.a", "legacy-4.2", "v3", pins, "plant"));
  EXPECT_FALSE(s.matches("plant-7", "line.b", "legacy-4.2", "v3", pins, "plant"));
  EXPECT_FALSE(s.matches("plant-7", "line.a", "legacy-4.3", "v3", pins, "plant"));
  EXPECT_FALSE(s.matches("plant-7", "line.a", "legacy-4.2", "v4", pins, "plant"));
  EXPECT_FALSE(s.matches("plant-7", "line.a", "legacy-4.2", "v3", pins, "plant2"));
  auto moreImage = pins;
  moreImage["api"].image = "sha256:" + hex('f');
  EXPECT_FALSE(s.matches("plant-7", "line.a", "legacy-4.2", "v3", moreImage, "plant"));
  auto moreId = pins;
  moreId["api"].id = hex('f');
  EXPECT_FALSE(s.matches("plant-7", "line.a", "legacy-4.2", "v3", moreId, "plant"));
  auto extra = pins;
  extra["camera-app"] = {hex('9'), "sha256:" + hex('0')};
  EXPECT_FALSE(s.matches("plant-7", "line.a", "legacy-4.2", "v3", extra, "plant"));
  UnmanagedComposeSource invalid = s;
  invalid.runtimeRoot = "/etc";
  EXPECT_FALSE(invalid.matches("plant-7", "line.a", "legacy-4.2", "v3", pins, "plant"));
}

// A stand-in engine: raw inspections by container id.
struct Engine {
  std::map<std::string, std::string> inspections;
  containerInspector inspector() {
    return [this](const Context&, std::string_view id) -> Result<std::string> {
      auto it = inspections.find(std::string(id));
      if (it == inspections.end()) return fail("Error: No such container: secret-engine-detail");
      return it->second;
    };
  }
};

const std::string kApiId = hex('1');
const std::string kApiImage = "sha256:" + hex('5');
const std::string kGatewayId = hex('2');
const std::string kMysqlId = hex('3');
const std::string kMysqlImage = "sha256:" + hex('7');
const std::string kSecret = std::string(40, 's');

LegacyPolicy policy() {
  return zorv::testing::reviewedLegacyPolicy(kApiId, kApiImage, kGatewayId, "sha256:" + hex('6'));
}

struct Inspection {
  std::string id, image, name, service, project = "plant";
  std::vector<std::string> env;
  std::string networks = "{}";
  std::string mounts = "[]";
  std::string state =
      R"("Running":true,"Restarting":false,"Dead":false,"OOMKilled":false,"Status":"running")";

  std::string text() const {
    std::string e;
    for (const std::string& v : env) e += (e.empty() ? "\"" : ",\"") + v + "\"";
    return R"([{"Id":")" + id + R"(","Image":")" + image + R"(","Name":"/)" + name +
           R"(","Created":"2026-01-01T00:00:00Z","Config":{"Env":[)" + e +
           R"(],"Labels":{"com.docker.compose.project":")" + project + R"(","com.docker.compose.service":")" +
           service + R"("}},"State":{)" + state +
           R"(,"StartedAt":"2026-03-01T10:00:00Z","Pid":4242},"NetworkSettings":{"Networks":)" + networks +
           R"(},"Mounts":)" + mounts + "}]";
  }
};

Inspection apiInspection() {
  Inspection i;
  i.id = kApiId;
  i.image = kApiImage;
  i.name = "plant-api-1";
  i.service = "api";
  i.env = {"JWT_SECRET=" + kSecret, "DATABASE_URL=mysql://plant:p%40ss@MySQL:3306/plant_db?tls=true",
           "NODE_ENV=production"};
  i.networks = R"({"plant_default":{"IPAddress":"172.18.0.4","GlobalIPv6Address":"","Aliases":["api"]}})";
  return i;
}

Inspection mysqlInspection() {
  Inspection i;
  i.id = kMysqlId;
  i.image = kMysqlImage;
  i.name = "plant-mysql-1";
  i.service = "mysql";
  i.networks =
      R"({"plant_default":{"IPAddress":"172.18.0.2","GlobalIPv6Address":"fd00::2","Aliases":["mysql","db"]},)"
      R"("other":{"IPAddress":"10.0.0.2","GlobalIPv6Address":"","Aliases":null}})";
  return i;
}

TEST(ReviewedMigrationContainer, RefusesBadInspectionsWithoutTheInspectorsText) {
  const std::string inspection = "invalid bounded source container inspection";
  const std::string identity = "reviewed migration source identity changed";
  Inspection good = apiInspection();
  std::string padded = good.text();
  padded.insert(padded.size() - 1, std::string(1048577 - padded.size(), ' '));
  std::string exact = good.text();
  exact.insert(exact.size() - 1, std::string(1048576 - exact.size(), ' '));
  auto changed = [&](std::function<void(Inspection&)> edit) {
    Inspection i = good;
    edit(i);
    return i.text();
  };
  struct Case {
    std::string name;
    std::optional<std::string> raw;
    std::string want;
  };
  std::vector<Case> cases = {
      {"valid", good.text(), ""},
      {"1 MiB", exact, ""},
      {"no container", std::nullopt, "reviewed migration source container inspection unavailable"},
      {"one byte past 1 MiB", padded, inspection},
      {"two elements",
       "[" + good.text().substr(1, good.text().size() - 2) + "," +
           good.text().substr(1, good.text().size() - 2) + "]",
       inspection},
      {"empty list", "[]", inspection},
      {"object", good.text().substr(1, good.text().size() - 2), inspection},
      {"trailing", good.text() + "x", inspection},
      {"not JSON", "Error response from daemon", inspection},
      {"other id", changed([](auto& i) { i.id = hex('9'); }), identity},
      {"other image", changed([](auto& i) { i.image = "sha256:" + hex('9'); }), identity},
      {"other project", changed([](auto& i) { i.project = "plant2"; }), identity},
      {"other service", changed([](auto& i) { i.service = "web"; }), identity},
      {"dead", changed([](auto& i) { i.state = R"("Dead":true)"; }), identity},
      {"oom", changed([](auto& i) { i.state = R"("OOMKilled":true)"; }), identity},
      {"restarting", changed([](auto& i) { i.state = R"("Restarting":true)"; }), identity},
      {"stopped is judged elsewhere",
       changed([](auto& i) { i.state = R"("Running":false,"Status":"exited")"; }), ""},
  };
  for (const Case& c : cases) {
    Engine engine;
    if (c.raw) engine.inspections[kApiId] = *c.raw;
    auto got = reviewedMigrationContainer(Context::background(), kApiId, kApiImage, "api", engine.inspector(),
                                          policy());
    EXPECT_EQ(errorText(got), c.want) << c.name;
  }
}

TEST(ReviewedMigrationContainer, ReadsKeysInOtherCaseAndNormalisesEngineOrder) {
  Inspection a = mysqlInspection();
  a.env = {"NOTE=<&>"};
  a.mounts =
      R"([{"Type":"volume","Source":"/var/lib/docker/volumes/b/_data","Destination":"/var/lib/mysql"},)"
      R"({"Type":"bind","Source":"/srv/plant/conf","Destination":"/etc/mysql/conf.d"},)"
      R"({"Type":"bind","Source":"/srv/b","Destination":"/x"},{"Type":"bind","Source":"/srv/a","Destination":"/x"}])";
  Inspection b = a;
  b.mounts =
      R"([{"type":"bind","source":"/srv/a","destination":"/x"},)"
      R"({"Type":"bind","Source":"/srv/b","Destination":"/x"},)"
      R"({"Type":"bind","Source":"/srv/plant/conf","Destination":"/etc/mysql/conf.d"},)"
      R"({"Type":"volume","Source":"/var/lib/docker/volumes/b/_data","Destination":"/var/lib/mysql"}])";
  b.networks =
      R"({"other":{"ipaddress":"10.0.0.2","GlobalIPv6Address":"","Aliases":null},)"
      R"("plant_default":{"IPAddress":"172.18.0.2","GlobalIPv6Address":"fd00::2","ALIASES":["db","mysql"]}})";
  Engine engine;
  engine.inspections[kMysqlId] = a.text();
  auto first = reviewedMigrationContainer(Context::background(), kMysqlId, kMysqlImage, "mysql",
                                          engine.inspector(), policy());
  engine.inspections[kMysqlId] = b.text();
  auto second = reviewedMigrationContainer(Context::background(), kMysqlId, kMysqlImage, "mysql",
                                           engine.inspector(), policy());
  ASSERT_TRUE(first && second) << errorText(first) << errorText(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->State.Pid, 4242);
  const std::string encoded = json::encode(*first);
  EXPECT_EQ(encoded, json::encode(*second));

  // The record's bytes as an independent encoder writes them: declared order,
  // "<", ">" and "&" escaped, the mounts sorted by destination, type, source.
  const std::string oracle = R"(
import json, sys
c = {"ID": sys.argv[1], "Image": sys.argv[2], "Name": "/plant-mysql-1",
     "Config": {"Env": ["NOTE=<&>"], "Labels": {"com.docker.compose.project": "plant",
                                                 "com.docker.compose.service": "mysql"}},
     "State": {"Running": True, "Restarting": False, "Dead": False, "OOMKilled": False,
               "Status": "running", "StartedAt": "2026-03-01T10:00:00Z", "Pid": 4242},
     "NetworkSettings": {"Networks": {
         "other": {"IPAddress": "10.0.0.2", "GlobalIPv6Address": "", "Aliases": None},
         "plant_default": {"IPAddress": "172.18.0.2", "GlobalIPv6Address": "fd00::2", "Aliases": ["db", "mysql"]}}},
     "Mounts": sorted([{"Type": "volume", "Source": "/var/lib/docker/volumes/b/_data", "Destination": "/var/lib/mysql"},
                       {"Type": "bind", "Source": "/srv/plant/conf", "Destination": "/etc/mysql/conf.d"},
                       {"Type": "bind", "Source": "/srv/b", "Destination": "/x"},
                       {"Type": "bind", "Source": "/srv/a", "Destination": "/x"}],
                      key=lambda m: (m["Destination"].encode(), m["Type"].encode(), m["Source"].encode()))}
out = json.dumps(c, separators=(",", ":"), ensure_ascii=False)
sys.stdout.write(out.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"))
)";
  const std::string script =
      "import sys; sys.argv = ['x', '" + kMysqlId + "', '" + kMysqlImage + "']\n" + oracle;
  EXPECT_EQ(encoded, testing::runPython(script, ""));

  Inspection noMounts = a;
  noMounts.mounts = "null";
  engine.inspections[kMysqlId] = noMounts.text();
  auto bare = reviewedMigrationContainer(Context::background(), kMysqlId, kMysqlImage, "mysql",
                                         engine.inspector(), policy());
  ASSERT_TRUE(bare);
  EXPECT_TRUE(json::encode(*bare).ends_with(R"(,"Mounts":null})"));
}

struct URLCase {
  std::string name;
  std::function<void(Inspection& api, Inspection& mysql)> edit;
  std::string want;
  std::string secret = kSecret;
  std::string mysqlId = kMysqlId;
};

std::string databaseURL(const std::string& url) { return "DATABASE_URL=" + url; }

TEST(LegacyMySQLURL, PointsTheAPIsURLAtTheOneSharedAddress) {
  const std::string wrongSource = "original API must use the reviewed internal MySQL source";
  const std::string tlsOnly = "only verified optional source TLS is supported";
  const std::string ambiguous =
      "original API database host does not uniquely identify reviewed MySQL on a shared network";
  const std::string secretDiffers = "enrolled authentication secret differs from original API";
  const std::string notRunning = "reviewed MySQL source is not running";
  auto url = [](std::string u) { return [u](Inspection& api, Inspection&) { api.env[1] = databaseURL(u); }; };
  const std::string bothNetworks =
      R"({"plant_default":{"IPAddress":"172.18.0.4"},"other":{"IPAddress":"10.0.0.4"}})";
  std::vector<URLCase> cases = {
      {"alias in other case", [](auto&, auto&) {}, "mysql://plant:p%40ss@172.18.0.2:3306/plant_db?tls=true"},
      {"name in other case", url("mysql://plant:pw@Plant-MySQL-1/plant_db"),
       "mysql://plant:pw@172.18.0.2:3306/plant_db"},
      {"IPv4 address", url("mysql://plant:pw@172.18.0.2:3306/plant_db"),
       "mysql://plant:pw@172.18.0.2:3306/plant_db"},
      {"IPv6 global address",
       [](auto& api, auto& mysql) {
         api.env[1] = databaseURL("mysql://plant:pw@[fd00::2]/plant_db");
         mysql.networks = R"({"plant_default":{"IPAddress":"","GlobalIPv6Address":"fd00::2"}})";
       },
       "mysql://plant:pw@[fd00::2]:3306/plant_db"},
      {"empty query kept", url("mysql://plant:pw@db/plant_db?"),
       "mysql://plant:pw@172.18.0.2:3306/plant_db?"},
      {"unknown host", url("mysql://plant:pw@mariadb/plant_db"), ambiguous},
      {"name on two shared networks",
       [&](auto& api, auto&) {
         api.env[1] = databaseURL("mysql://plant:pw@plant-mysql-1/plant_db");
         api.networks = bothNetworks;
       },
       ambiguous},
      {"alias on one of two shared networks", [&](auto& api, auto&) { api.networks = bothNetworks; },
       "mysql://plant:p%40ss@172.18.0.2:3306/plant_db?tls=true"},
      {"unspecified address",
       [](auto&, auto& mysql) {
         mysql.networks = R"({"plant_default":{"IPAddress":"0.0.0.0","Aliases":["mysql"]}})";
       },
       "source database network address invalid"},
      {"no address",
       [](auto&, auto& mysql) { mysql.networks = R"({"plant_default":{"Aliases":["mysql"]}})"; },
       "source database network address invalid"},
      {"other port", url("mysql://plant:pw@mysql:3307/plant_db"), wrongSource},
      {"other scheme", url("postgres://plant:pw@mysql/plant_db"), wrongSource},
      {"no user", url("mysql://mysql/plant_db"), wrongSource},
      {"no database", url("mysql://plant:pw@mysql/"), wrongSource},
      {"database path", url("mysql://plant:pw@mysql/a/b"), wrongSource},
      {"fragment", url("mysql://plant:pw@mysql/plant_db#x"), wrongSource},
      {"opaque", url("mysql:plant_db"), wrongSource},
      {"tls=1", url("mysql://plant:pw@mysql/plant_db?tls=1"), tlsOnly},
      {"tls twice", url("mysql://plant:pw@mysql/plant_db?tls=true&tls=true"), tlsOnly},
      {"other parameter", url("mysql://plant:pw@mysql/plant_db?charset=utf8"), tlsOnly},
      {"semicolon", url("mysql://plant:pw@mysql/plant_db?tls=true;x=1"),
       "invalid original database source query"},
      {"bad escape", url("mysql://plant:pw@mysql/plant_db?tls=%zz"),
       "invalid original database source query"},
      {"two database URLs", [](auto& api, auto&) { api.env.push_back(api.env[1]); },
       "reviewed API source environment is missing or ambiguous"},
      {"empty database URL", url(""), "reviewed API source environment is missing or ambiguous"},
      {"two secrets, same value", [](auto& api, auto&) { api.env.push_back(api.env[0]); }, secretDiffers},
      {"another secret", [](auto& api, auto&) { api.env[0] = "JWT_SECRET=" + std::string(40, 't'); },
       secretDiffers},
      {"a secret name with a suffix does not count",
       [](auto& api, auto&) { api.env[0] = "JWT_SECRET_OLD=" + kSecret; }, secretDiffers},
      {"31-byte expected secret", [](auto&, auto&) {},
       "reviewed MySQL container/image and authentication secret required", std::string(31, 's')},
      {"short MySQL id", [](auto&, auto&) {},
       "reviewed MySQL container/image and authentication secret required", kSecret, std::string(63, '3')},
      {"exited MySQL", [](auto&, auto& mysql) { mysql.state = R"("Running":false,"Status":"exited")"; },
       notRunning},
      {"running flag with another status",
       [](auto&, auto& mysql) { mysql.state = R"("Running":true,"Status":"paused")"; }, notRunning},
      {"MySQL of another project", [](auto&, auto& mysql) { mysql.project = "other"; }, notRunning},
      {"API changed", [](auto& api, auto&) { api.service = "web"; },
       "reviewed migration source identity changed"},
  };
  for (const URLCase& c : cases) {
    Inspection api = apiInspection();
    Inspection mysql = mysqlInspection();
    c.edit(api, mysql);
    Engine engine;
    engine.inspections[kApiId] = api.text();
    engine.inspections[kMysqlId] = mysql.text();
    auto got =
        legacyMySQLURL(Context::background(), c.mysqlId, kMysqlImage, c.secret, engine.inspector(), policy());
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.name;
  }
}

migrationContainer gatewayWith(std::vector<std::string> env, std::vector<migrationMount> mounts) {
  migrationContainer c;
  c.Config.Env = std::move(env);
  c.Mounts = std::move(mounts);
  return c;
}

TEST(GatewayPKIMount, FindsTheOnePersistentMountOfTheDirectory) {
  const std::string dir = "OPCUA_PKI_DIR=/app/pki";
  const std::string explicitDir = "explicit original gateway PKI directory required";
  const std::string nested = "nested gateway PKI mounts require explicit migration review";
  const std::string persistent = "reviewed persistent gateway PKI mount required";
  const std::string unambiguous = "unambiguous persistent gateway PKI source required";
  const migrationMount volume{"volume", "/var/lib/docker/volumes/pki/_data", "/app/pki"};
  const migrationMount below{"bind", "/srv/own", "/app/pki/own"};
  struct Case {
    std::string name;
    migrationContainer gateway;
    std::string want;
  };
  std::vector<Case> cases = {
      {"volume", gatewayWith({dir}, {{"bind", "/srv/log", "/app/log"}, volume}), volume.Source},
      {"bind", gatewayWith({dir}, {{"bind", "/srv/pki", "/app/pki"}}), "/srv/pki"},
      {"sibling prefix is not below", gatewayWith({dir}, {volume, {"bind", "/srv/x", "/app/pkix"}}),
       volume.Source},
      {"no variable", gatewayWith({}, {volume}), explicitDir},
      {"two variables", gatewayWith({dir, dir}, {volume}), explicitDir},
      {"relative", gatewayWith({"OPCUA_PKI_DIR=app/pki"}, {volume}), explicitDir},
      {"not cleaned", gatewayWith({"OPCUA_PKI_DIR=/app/pki/"}, {volume}), explicitDir},
      {"root", gatewayWith({"OPCUA_PKI_DIR=/"}, {volume}), explicitDir},
      {"nested after", gatewayWith({dir}, {volume, below}), nested},
      {"nested before", gatewayWith({dir}, {below, volume}), nested},
      {"tmpfs", gatewayWith({dir}, {{"tmpfs", "", "/app/pki"}}), persistent},
      {"relative source", gatewayWith({dir}, {{"bind", "srv/pki", "/app/pki"}}), persistent},
      {"root source", gatewayWith({dir}, {{"bind", "/", "/app/pki"}}), persistent},
      {"no mount", gatewayWith({dir}, {{"bind", "/srv/log", "/app/log"}}), unambiguous},
      {"two mounts", gatewayWith({dir}, {volume, volume}), unambiguous},
  };
  for (const Case& c : cases) {
    auto got = gatewayPKIMount(c.gateway);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.name;
  }
  migrationContainer absent;
  absent.Config.Env = std::vector<std::string>{dir};
  EXPECT_EQ(errorText(gatewayPKIMount(absent)), unambiguous);
}

TEST(OriginalAPISecret, IsOneBoundedSingleLineValue) {
  const std::string refused = "bounded unique original API authentication secret required";
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"JWT_SECRET=" + std::string(32, 'k')}, std::string(32, 'k')},
      {{"JWT_SECRET=" + std::string(4096, 'k')}, std::string(4096, 'k')},
      {{"JWT_SECRET=" + std::string(31, 'k')}, refused},
      {{"JWT_SECRET=" + std::string(4097, 'k')}, refused},
      {{"JWT_SECRET=" + std::string(32, 'k'), "JWT_SECRET=" + std::string(32, 'k')}, refused},
      {{"JWT_SECRET=" + std::string(32, 'k') + "\n"}, refused},
      {{"JWT_SECRET=" + std::string(16, 'k') + std::string(1, '\0') + std::string(16, 'k')}, refused},
      {{"JWT_SECRETS=" + std::string(32, 'k')}, refused},
  };
  for (const Case& c : cases) {
    migrationContainer api;
    api.Config.Env = c.env;
    auto got = originalAPISecret(api);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace zorv::manager
