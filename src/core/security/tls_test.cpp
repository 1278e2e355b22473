// Verified TLS against a MariaDB server of the test's own, with a CA and
// server certificates made by openssl at test time; and against the plain
// server of scripts/test, which must be refused rather than used in clear.

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "core/database/mysql.hpp"
#include "core/security/mysql.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::security {
namespace {

using namespace std::chrono_literals;

const std::string kSecret(32, 's');
const std::vector<std::string> kToolEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

Status runTool(const std::string& program, std::vector<std::string> args, std::chrono::seconds limit) {
  auto [ctx, cancel] = Context::background().withTimeout(limit);
  process::Command cmd{.program = program, .args = std::move(args), .env = kToolEnv};
  auto r = process::run(ctx, cmd,
                        process::RunOptions(process::Capture(1 << 20, process::Capture::Overflow::truncate)));
  cancel();
  if (!r.status) return fail(r.status.error().wrap(program + ": " + r.output));
  return ok();
}

unsigned freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepting(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A CA, and server certificates it signs for one IP address each.
Status makeCertificates(const std::string& dir) {
  const std::string openssl = "/usr/bin/openssl";
  ZORV_TRY(runTool(
      openssl,
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=zorv test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      30s));
  for (std::string ip : {"127.0.0.1", "127.0.0.2"}) {
    std::string base = dir + "/server-" + ip;
    std::ofstream(base + ".ext") << "subjectAltName=IP:" << ip
                                 << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    ZORV_TRY(runTool(openssl,
                     {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      base + ".key", "-out", base + ".csr", "-subj", "/CN=" + ip},
                     30s));
    ZORV_TRY(runTool(openssl,
                     {"x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
                      "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext"},
                     30s));
  }
  return ok();
}

// mariadbd on a datadir, a temporary directory and a port of its own,
// stopped by its pid. A server and the bootstrap of its datadir delete every
// "#sql" file of their temporary directory as they start: in the shared /tmp
// those are the temporary tables of the test server in use by other tests.
class OwnServer {
 public:
  Status start(const std::string& dir) {
    dir_ = dir;
    const std::string tmpdir = "--tmpdir=" + dir + "/tmp";
    std::filesystem::create_directory(dir + "/tmp");
    ZORV_TRY(runTool("/usr/bin/mariadb-install-db",
                     {"--no-defaults", "--user=root", "--datadir=" + dir + "/data",
                      "--auth-root-authentication-method=normal", "--skip-test-db", tmpdir},
                     120s));
    std::filesystem::copy_file(dir + "/server-127.0.0.1.pem", dir + "/server.pem");
    std::filesystem::copy_file(dir + "/server-127.0.0.1.key", dir + "/server.key");
    port_ = freeLoopbackPort();
    process::Command cmd{
        .program = "/usr/sbin/mariadbd",
        .args = {"--no-defaults", "--user=root", "--datadir=" + dir + "/data", "--bind-address=127.0.0.1",
                 fmt::format("--port={}", port_), "--socket=" + dir + "/mysqld.sock",
                 "--pid-file=" + dir + "/mariadbd.pid", "--skip-name-resolve", tmpdir,
                 "--log-error=" + dir + "/error.log", "--ssl-ca=" + dir + "/ca.pem",
                 "--ssl-cert=" + dir + "/server.pem", "--ssl-key=" + dir + "/server.key"},
        .env = kToolEnv,
    };
    child_.emplace(ZORV_TRY(process::start(cmd)));
    for (int i = 0; i < 600; ++i) {
      if (accepting(port_)) return ok();
      if (auto e = child_->exited(); e && *e)
        return fail("mariadbd exited: " + fs::testing::slurp(dir + "/error.log"));
      std::this_thread::sleep_for(50ms);
    }
    return fail("mariadbd did not listen within 30 s");
  }

  ~OwnServer() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    auto [ctx, cancel] = Context::background().withTimeout(30s);
    if (!child_->wait(ctx)) {
      ::kill(child_->pid(), SIGKILL);
      auto [kctx, kcancel] = Context::background().withTimeout(10s);
      (void)child_->wait(kctx);
      kcancel();
    }
    cancel();
  }

  // Serves the certificate made for `ip` from now on.
  Status serveCertificateFor(const std::string& ip) {
    std::filesystem::copy_file(dir_ + "/server-" + ip + ".pem", dir_ + "/server.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dir_ + "/server-" + ip + ".key", dir_ + "/server.key",
                               std::filesystem::copy_options::overwrite_existing);
    database::MySQLOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.user = "root";
    auto admin = database::DB::open(database::mysqlConnector(o), {1, 1});
    auto st = admin.exec(Context::background(), "FLUSH SSL");
    admin.close();
    if (!st) return fail(st.error());
    return ok();
  }

  [[nodiscard]] unsigned port() const { return port_; }

 private:
  std::string dir_;
  unsigned port_ = 0;
  std::optional<process::Child> child_;
};

// SSL_CERT_FILE set while it lives.
class CertFileEnv {
 public:
  explicit CertFileEnv(const std::string& path) { ::setenv("SSL_CERT_FILE", path.c_str(), 1); }
  ~CertFileEnv() { ::unsetenv("SSL_CERT_FILE"); }
};

std::string cipherOf(MySQL& store) {
  auto row = database::queryRow(Context::background(), *store.DB,
                                "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                                "VARIABLE_NAME='Ssl_cipher'");
  EXPECT_TRUE(row) << row.error().text();
  return row ? database::cellText((*row)[0]).value_or("?") : "";
}

TEST(VerifiedTLSTest, OnlyAServerCertifiedForTheHostByATrustedCA) {
  fs::testing::TestTree dir;
  ASSERT_TRUE(makeCertificates(dir.path()));
  // What another server's temporary table in /tmp would be.
  struct Sentinel {
    std::string path = fmt::format("/tmp/#sql-zorv-tls-test-{}", ::getpid());
    Sentinel() { fs::testing::writeFile(path, ""); }
    ~Sentinel() { ::unlink(path.c_str()); }
  } sentinel;
  OwnServer server;
  auto started = server.start(dir.path());
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(std::filesystem::exists(sentinel.path)) << "the own server's start cleared /tmp";
  const std::string tls = fmt::format("mysql://root@127.0.0.1:{}/mysql?tls=true", server.port());
  const std::string plain = fmt::format("mysql://root@127.0.0.1:{}/mysql?tls=", server.port());
  auto bg = Context::background();

  ::unsetenv("SSL_CERT_FILE");
  auto unknownCA = OpenMySQL(bg, tls, kSecret);
  ASSERT_FALSE(unknownCA);
  EXPECT_EQ(database::mysqlErrorNumber(unknownCA.error()), 2026u) << unknownCA.error().text();
  EXPECT_TRUE(unknownCA.error().text().starts_with("MySQL authentication store unavailable: "))
      << unknownCA.error().text();

  {
    CertFileEnv env(dir / "ca.pem");
    auto verified = OpenMySQL(bg, tls, kSecret);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_NE(cipherOf(*verified), "");
    verified->DB->close();

    auto clear = OpenMySQL(bg, plain, kSecret);
    ASSERT_TRUE(clear) << clear.error().text();
    EXPECT_EQ(cipherOf(*clear), "");
    clear->DB->close();

    // The test server of scripts/test speaks no TLS: refused, never used in clear.
    const char* port = std::getenv("ZORV_TEST_MYSQL_PORT");
    ASSERT_TRUE(port && *port);
    auto noTLS = OpenMySQL(bg, fmt::format("mysql://root@127.0.0.1:{}/mysql?tls=true", port), kSecret);
    ASSERT_FALSE(noTLS);
    EXPECT_EQ(database::mysqlErrorNumber(noTLS.error()), 2026u) << noTLS.error().text();
    EXPECT_TRUE(noTLS.error().text().starts_with("MySQL authentication store unavailable: "))
        << noTLS.error().text();

    auto swapped = server.serveCertificateFor("127.0.0.2");
    ASSERT_TRUE(swapped) << swapped.error().text();
    auto otherHost = OpenMySQL(bg, tls, kSecret);
    ASSERT_FALSE(otherHost);
    EXPECT_EQ(database::mysqlErrorNumber(otherHost.error()), 2026u) << otherHost.error().text();
    EXPECT_TRUE(otherHost.error().text().starts_with("MySQL authentication store unavailable: "))
        << otherHost.error().text();
    auto stillPlain = OpenMySQL(bg, plain, kSecret);
    ASSERT_TRUE(stillPlain) << "the server itself still answers";
    stillPlain->DB->close();
  }
}

}  // namespace
}  // namespace zorv::security
