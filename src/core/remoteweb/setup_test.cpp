/*
 * Tests configure and configureData on a throwaway tree. The Setups fixture enrolls kPlant with a
 * FakeClock, and listing takes snapshots of mode, inode and modification time to show that a
 * refused or failed run changed nothing. The results are inspected with the openssl command-line
 * tool, up to a real TLS handshake. Faulty wraps the user's access to record each call and to make
 * one call fail. Crash tables make each filesystem step under the data directory fail, or exit, in
 * turn. Further tests cover the renewal threshold and a crash during renewal.
 */
#include "core/remoteweb/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/platform/application.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::remoteweb {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using zorv::testing::shellOutput;

// These must equal the error texts of the checked code exactly.
constexpr const char* kDiffers = "existing remote Web configuration differs from initial enrollment";
constexpr const char* kPrivate = "current-user-only private file/directory required";
constexpr const char* kChanged = "Runtime directory changed while opening";

// The two origins, one a name and one an IPv4 address, should produce one DNS name and one IP
// address in the certificate.
const remoteweb::Setup kPlant{1, "0.0.0.0:9443", {"https://plant.local:9443", "https://10.0.0.5:9443"}};

// Inode and modification time catch a file that was replaced or rewritten even when its mode is
// the same.
struct Entry {
  mode_t mode = 0;
  ino_t ino = 0;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
  bool operator==(const Entry&) const = default;
};

// Every name under dir with its mode, inode and modification time, links
// not followed.
std::map<std::string, Entry> listing(const std::string& dir) {
  std::map<std::string, Entry> out;
  // A missing directory gives an empty map. The keys are paths relative to dir and begin with "/".
  if (!sfs::exists(sfs::symlink_status(dir))) return out;
  for (auto it = sfs::recursive_directory_iterator(dir); it != sfs::recursive_directory_iterator(); ++it) {
    auto info = fs::lstat(it->path().string()).value();
    out[it->path().string().substr(dir.size())] = {info.mode, info.ino, info.mtimeSec, info.mtimeNsec};
  }
  return out;
}

// Acquire creates the lock file during a run, so it is left out of the comparison.
std::map<std::string, Entry> withoutLock(std::map<std::string, Entry> l) {
  l.erase("/runtime-owner.lock");
  return l;
}

class Setups : public ::testing::Test {
 protected:
  // By default this is an initial enrollment without replacement, using the fixture's clock and
  // the system's random source.
  Result<Report> enroll(const remoteweb::Setup& s = kPlant, bool replace = false, bool initial = true) {
    return configure(root, s, replace, initial, {.clock = &clock});
  }
  std::string configured() { return slurp(data + "/remote-web.json"); }

  fs::testing::TestTree t{"/var/lib"};
  std::string root = t / "runtime";
  std::string data = root + "/data";
  // The clock starts at the real time, so the certificate is valid for the openssl checks, which
  // use the system clock.
  time::FakeClock clock{time::Instant::fromUnix(::time(nullptr))};
};

TEST_F(Setups, ANewSetUpAsTheOpensslToolReadsIt) {
  auto made = enroll();
  ASSERT_TRUE(made) << made.error().text();
  Config config;
  ASSERT_TRUE(json::decodeStrict(configured(), config));
  // The file is byte for byte the pretty encoding of its decoded Config plus a newline.
  EXPECT_EQ(configured(), json::encode(config, true) + "\n");
  EXPECT_EQ(config.address, kPlant.address);
  EXPECT_EQ(config.origins, kPlant.origins);
  const std::string dir = config.certificateFile.substr(0, config.certificateFile.find('/'));
  // The directory name is the 11 characters of "remote-web-" plus 32 hex characters from 16 random
  // bytes.
  EXPECT_EQ(dir.size(), std::string("remote-web-").size() + 32);
  EXPECT_EQ(config.privateKeyFile, dir + "/private-key.pem");
  EXPECT_EQ(made->certificateFile, data + "/" + config.certificateFile);
  EXPECT_EQ(made->certificatePem, slurp(made->certificateFile));
  EXPECT_TRUE(made->selfSigned && made->browserTrustNeeded && !made->servicesStarted && !made->plcContacted);
  EXPECT_TRUE(Validate(*made, kPlant)) << "the receipt answers its request";

  // configure's Initialize left every directory of the tree at mode 0700.
  for (const char* d : {"", "/data", "/logs", "/cache", "/releases", "/backups"}) {
    EXPECT_EQ(fs::stat(root + d).value().perm(), 0700u) << d;
  }
  EXPECT_EQ(fs::stat(data + "/" + dir).value().perm(), 0700u);
  for (const std::string& f :
       {std::string("remote-web.json"), config.certificateFile, config.privateKeyFile}) {
    EXPECT_EQ(fs::stat(data + "/" + f).value().perm(), 0600u) << f;
  }

  const std::string cert = data + "/" + config.certificateFile;
  const std::string key = data + "/" + config.privateKeyFile;
  const std::string text = shellOutput("openssl x509 -in " + cert + " -noout -text");
  for (const char* want : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
                           "ASN1 OID: prime256v1", "Issuer: O = Zorv Technology, CN = Zorv Runtime\n",
                           "Subject: O = Zorv Technology, CN = Zorv Runtime\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // The test accepts the two subject alternative names in either order.
  const bool dnsFirst = text.find("DNS:plant.local, IP Address:10.0.0.5\n") != std::string::npos;
  EXPECT_TRUE(dnsFirst || text.find("IP Address:10.0.0.5, DNS:plant.local\n") != std::string::npos) << text;
  // The public key derived from the key file must match the certificate's public key.
  EXPECT_EQ(shellOutput("openssl pkey -in " + key + " -pubout"),
            shellOutput("openssl x509 -in " + cert + " -noout -pubkey"));
  // The self-signed certificate must verify against itself for the TLS server purpose.
  EXPECT_EQ(shellOutput("openssl verify -CAfile " + cert + " -purpose sslserver " + cert + " 2>&1"),
            cert + ": OK\n");

  // A TLS handshake with the two files, its name checked once by DNS name
  // and once by IP address.
  const std::string port = std::to_string(20000 + ::getpid() % 20000);
  // The server runs in the background for up to 60 seconds. Each of the two client checks is
  // retried up to 100 times, 0.1 seconds apart, while the server starts, and prints ok once on
  // success. The server is killed afterwards.
  const std::string handshakes = shellOutput(
      "timeout 60 openssl s_server -quiet -accept 127.0.0.1:" + port + " -cert " + cert + " -key " + key +
      " -www >/dev/null 2>&1 </dev/null & server=$!; for check in '-verify_hostname plant.local' "
      "'-verify_ip 10.0.0.5'; do for i in $(seq 100); do if timeout 10 openssl s_client -connect 127.0.0.1:" +
      port + " -CAfile " + cert +
      " -verify_return_error $check </dev/null >/dev/null 2>&1; then echo ok; break; fi; sleep 0.1; done; "
      "done;"
      " kill $server; wait $server 2>/dev/null || true");
  EXPECT_EQ(handshakes, "ok\nok\n");
}

TEST_F(Setups, SerialDatesAndTheTwentyNinthOfFebruary) {
  // The fraction .7 is dropped, so notBefore is 09:55:00. Because 29 February has no match in
  // 2029, expiry moves to 1 March.
  clock.set(zorv::testing::at("2028-02-29T10:00:00.7Z"));
  auto made = enroll();
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->expiresAt, "2029-03-01T10:00:00Z");
  const std::string cert = made->certificateFile;
  EXPECT_EQ(shellOutput("openssl x509 -in " + cert + " -noout -startdate -enddate"),
            "notBefore=Feb 29 09:55:00 2028 GMT\nnotAfter=Mar  1 10:00:00 2029 GMT\n");
  const std::string first = shellOutput("openssl x509 -in " + cert + " -noout -serial");

  // The serial is one more than 16 random bytes: 1 and 2^128 at the ends.
  struct Case {
    std::uint8_t fill;
    std::string serial;
    std::string dir;
  };
  // The fill 0x00 gives serial 01 and an all-zero directory name; the fill 0xff gives serial 2^128
  // and an all-f name. replace is true and initial is false, so each run replaces the one before.
  for (const Case& c : std::vector<Case>{{0x00, "serial=01\n", "remote-web-00000000000000000000000000000000"},
                                         {0xff, "serial=0100000000000000000000000000000000\n",
                                          "remote-web-ffffffffffffffffffffffffffffffff"}}) {
    auto reported =
        configure(root, kPlant, true, false, {.clock = &clock, .random = [&](std::span<std::uint8_t> out) {
                                                std::fill(out.begin(), out.end(), c.fill);
                                                return ok();
                                              }});
    ASSERT_TRUE(reported) << reported.error().text();
    EXPECT_EQ(reported->certificateFile, data + "/" + c.dir + "/certificate.pem");
    EXPECT_EQ(shellOutput("openssl x509 -in " + reported->certificateFile + " -noout -serial"), c.serial);
  }
  // A fresh tree with the system's random source should get a serial different from the first one.
  fs::testing::TestTree other{"/var/lib"};
  auto second = configure(other / "runtime", kPlant, false, true);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(shellOutput("openssl x509 -in " + second->certificateFile + " -noout -serial"), first);
}

TEST_F(Setups, ConfirmingRefusingAndReplacing) {
  auto first = enroll();
  ASSERT_TRUE(first) << first.error().text();
  const auto before = listing(root);

  // One hour later the certificate is far from its end, so it is confirmed rather than renewed.
  clock.advance(std::chrono::hours(1));
  auto again = enroll();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(json::encode(*again), json::encode(*first));
  // listing compares inodes and modification times, so even an identical rewrite would fail this
  // check.
  EXPECT_EQ(listing(root), before) << "an identical enrollment writes nothing";

  struct Case {
    const char* name;
    remoteweb::Setup setup;
    bool replace;
    bool initial;
    std::string want;
  };
  const remoteweb::Setup reordered{1, kPlant.address, {kPlant.origins[1], kPlant.origins[0]}};
  // The listener address in "a refused request" is a host name, so Validate refuses it before
  // replace comes into play.
  for (const Case& c : std::vector<Case>{
           {"origins in another order", reordered, false, true, kDiffers},
           {"another address", {1, "0.0.0.0:9444", {"https://plant.local:9444"}}, false, true, kDiffers},
           {"both switches off", kPlant, false, false,
            "remote Web is already configured; explicit replacement required"},
           {"a refused request",
            {1, "plant.local:9443", kPlant.origins},
            true,
            false,
            "remote Web requires schema 1, literal bind IP, unprivileged port and explicit HTTPS origins"},
       }) {
    auto got = configure(root, c.setup, c.replace, c.initial, {.clock = &clock});
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want) << c.name;
    EXPECT_EQ(listing(root), before) << c.name;
  }

  {
    // With another holder of runtime-owner.lock, Acquire fails and nothing is written.
    zorv::testing::LockHolder runtime(data + "/runtime-owner.lock");
    auto held = enroll(kPlant, true, false);
    EXPECT_EQ(held ? "ok" : held.error().text(), "stop Runtime before configuring remote Web");
    EXPECT_EQ(listing(root), before);
  }

  // The reordered setup is accepted only as a replacement. It gets a new directory, and the first
  // one stays readable.
  auto replaced = enroll(reordered, true, false);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_NE(replaced->certificateFile, first->certificateFile);
  EXPECT_EQ(slurp(first->certificateFile), first->certificatePem) << "the first directory stays";
  EXPECT_EQ(slurp(replaced->certificateFile), replaced->certificatePem);
  EXPECT_EQ(replaced->origins, reordered.origins);
}

// Each case starts from nothing, and the whole tree is compared, so a failed check must not even
// create the missing directories.
TEST_F(Setups, AnUnfitDataRootStopsBeforeAnythingIsMade) {
  const std::string elsewhere = t / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"a link to a private directory",
            [&] {
              sfs::create_directory(elsewhere);
              sfs::create_directory_symlink(elsewhere, root);
            },
            "non-symlink private Runtime directory required"},
           {"owned by another account",
            [&] {
              sfs::create_directory(root);
              ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
            },
            kPrivate},
           {"readable by its group",
            [&] {
              sfs::create_directory(root);
              sfs::permissions(root, sfs::perms(0750));
            },
            kPrivate},
           {"a group-readable data directory",
            [&] {
              sfs::create_directories(data);
              sfs::permissions(root, sfs::perms(0700));
              sfs::permissions(data, sfs::perms(0750));
            },
            kPrivate},
           {"a plain file", [&] { fs::testing::writeFile(root, "x", 0600); },
            "non-symlink private Runtime directory required"},
       }) {
    sfs::remove_all(root);
    sfs::remove_all(elsewhere);
    c.arrange();
    // The snapshot is taken after arrange, so only changes made by enroll count.
    const auto before = listing(t.path());
    auto got = enroll();
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want) << c.name;
    EXPECT_EQ(listing(t.path()), before) << c.name;
  }
}

// What is swapped in between the examination and the opening is caught
// without following it and without blocking.
TEST(SetupDirectory, ChangedWhileOpening) {
  fs::testing::TestTree t{"/var/lib"};
  const std::string dir = t / "data";
  auto access = userDataAccess(dir);
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"unchanged", [] {}, "ok"},
           {"a link to a directory",
            [&] {
              sfs::rename(dir, t / "moved");
              sfs::create_directory_symlink(t / "moved", dir);
            },
            kChanged},
           {"a FIFO",
            [&] {
              sfs::remove(dir);
              ASSERT_EQ(::mkfifo(dir.c_str(), 0600), 0);
            },
            kChanged},
           {"another directory",
            [&] {
              sfs::rename(dir, t / "moved");
              // The replacement directory copies the attributes of the moved one and then gets
              // mode 0700, so only its device and inode differ.
              sfs::create_directory(dir, t / "moved");
              sfs::permissions(dir, sfs::perms(0700));
            },
            kChanged},
       }) {
    sfs::remove_all(dir);
    sfs::remove_all(t / "moved");
    sfs::create_directory(dir);
    sfs::permissions(dir, sfs::perms(0700));
    const auto started = std::chrono::steady_clock::now();
    Status st = checkSetupDirectory(dir, *access, {.afterExamination = c.swap});
    EXPECT_EQ(st ? "ok" : st.error().text(), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }
  // A missing path must fail with a not-found error, which configure depends on.
  Status missing = checkSetupDirectory(t / "none", *access);
  EXPECT_TRUE(!missing && missing.error().isNotFound());
}

// The user's access with one call made to fail, or Acquire made to return
// no handle; every call recorded.
class Faulty final : public PrivateDataAccess {
 public:
  // failAt is the 1-based position of the call that fails; 0 makes no call fail.
  Faulty(std::string dir, int failAt) : real_(userDataAccess(std::move(dir))), failAt_(failAt) {}
  std::vector<std::string> calls;
  bool noHandle = false;

  Result<std::unique_ptr<PrivateDataHandle>> Acquire() override {
    ZORV_TRY(step("Acquire"));
    // A success without a handle, which configureData must refuse.
    if (noHandle) return std::unique_ptr<PrivateDataHandle>();
    return real_->Acquire();
  }
  Status CheckDirectory(const fs::File& d) override {
    return step("CheckDirectory", [&] { return real_->CheckDirectory(d); });
  }
  Status CheckFile(const fs::File& f) override {
    return step("CheckFile", [&] { return real_->CheckFile(f); });
  }
  Status ProtectDirectory(const fs::File& d) override {
    return step("ProtectDirectory", [&] { return real_->ProtectDirectory(d); });
  }
  Status ProtectFile(const fs::File& f) override {
    return step("ProtectFile", [&] { return real_->ProtectFile(f); });
  }

 private:
  // The default does nothing further, for Acquire, whose real call comes after the step.
  Status step(
      const std::string& name, const std::function<Status()>& real = [] { return ok(); }) {
    calls.push_back(name);
    if (static_cast<int>(calls.size()) == failAt_) return fail("injected " + name + " failure");
    return real();
  }
  std::unique_ptr<PrivateDataAccess> real_;
  int failAt_;
};

TEST_F(Setups, EachPrivateDataOperationFailingInTurn) {
  ASSERT_TRUE(platform::UserPaths("Runtime", root).value().Initialize());
  Faulty counting(data, 0);
  ASSERT_TRUE(configureData(data, kPlant, false, true, counting, {.clock = &clock}));
  // In order: the check before the lock, Acquire, the check after the lock, protect and check of
  // the new directory, then protect and check for the certificate, the key and the temporary JSON
  // file. existing is never reached because no configuration exists yet.
  EXPECT_EQ(counting.calls,
            (std::vector<std::string>{"CheckDirectory", "Acquire", "CheckDirectory", "ProtectDirectory",
                                      "CheckDirectory", "ProtectFile", "CheckFile", "ProtectFile",
                                      "CheckFile", "ProtectFile", "CheckFile"}));
  // Each position is made to fail in turn on a fresh tree, and nothing but the lock file may be
  // left behind.
  for (int at = 1; at <= static_cast<int>(counting.calls.size()); ++at) {
    sfs::remove_all(root);
    ASSERT_TRUE(platform::UserPaths("Runtime", root).value().Initialize());
    const auto before = listing(data);
    Faulty faulty(data, at);
    auto got = configureData(data, kPlant, false, true, faulty, {.clock = &clock});
    const std::string& op = counting.calls[at - 1];
    // A failed Acquire is reported as the stop-Runtime message; every other failure passes its
    // injected text through.
    EXPECT_EQ(got ? "ok" : got.error().text(),
              op == "Acquire" ? "stop Runtime before configuring remote Web" : "injected " + op + " failure")
        << at;
    EXPECT_EQ(withoutLock(listing(data)), withoutLock(before)) << at;
  }
  Faulty handleless(data, 0);
  handleless.noHandle = true;
  auto got = configureData(data, kPlant, false, true, handleless, {.clock = &clock});
  EXPECT_EQ(got ? "ok" : got.error().text(), "verified offline Runtime owner lock required");
}

// Steps under the data directory are made to fail in turn. A failure before the rename must leave
// everything as it was. A failure after it may only be the final directory flush, and the
// published configuration must still be readable.
TEST_F(Setups, AFailedDurableStepLeavesTheDataDirectoryAsItWas) {
  using fs::fault::Action;
  using fs::fault::Step;
  std::map<std::string, Entry> before;
  fs::testing::CrashTable table;
  table.action = Action::fail;
  table.prefix = data;
  table.prepare = [&] {
    sfs::remove_all(root);
    ASSERT_TRUE(platform::UserPaths("Runtime", root).value().Initialize());
    before = listing(data);
  };
  table.operation = [&]() -> Status {
    ZORV_TRY(configure(root, kPlant, false, true));
    return ok();
  };
  table.recover = [](const fs::testing::CrashRun&) { return ok(); };
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE(run.n);
    // A run in which no step was failed must have succeeded.
    if (!run.reached) {
      EXPECT_FALSE(run.error.has_value()) << *run.error;
      return;
    }
    ASSERT_TRUE(run.error.has_value());
    // Searches only the steps before the failed one for the publishing rename.
    const auto renamed = std::find_if(run.steps.begin(), run.steps.begin() + static_cast<long>(run.n - 1),
                                      [](const auto& s) { return s.step == Step::rename; });
    if (renamed == run.steps.begin() + static_cast<long>(run.n - 1)) {
      EXPECT_EQ(withoutLock(listing(data)), withoutLock(before)) << *run.error;
      return;
    }
    EXPECT_EQ(run.steps[run.n - 1].step, Step::dirFlush);
    EXPECT_TRUE(run.error->starts_with(
        "remote Web configuration was published, but directory durability could not be confirmed: sync "))
        << *run.error;
    // The identity is read with a check that accepts every file, so only its content and time
    // decide the result.
    time::FakeClock now{time::Instant::fromUnix(::time(nullptr))};
    auto reader = [](std::string_view b, std::string_view rel, bool check, std::size_t limit) {
      return readStateFile(b, rel, check, limit, [](const fs::File&) { return ok(); });
    };
    auto identity = readIdentity(data, reader, now);
    EXPECT_TRUE(identity && identity->has_value()) << "the configuration is in force";
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  // The last step of a full run is the directory flush after the rename.
  EXPECT_EQ(steps->back().step, Step::dirFlush);
}

// The process exits at each step in turn. Any remote-web.json present afterwards must read as a
// whole identity, and a second configure must then succeed on whatever was left.
TEST_F(Setups, ACrashAtEachStepLeavesNoHalfConfiguration) {
  fs::testing::CrashTable table;
  table.action = fs::fault::Action::exit;
  table.prefix = data;
  table.prepare = [&] {
    sfs::remove_all(root);
    ASSERT_TRUE(platform::UserPaths("Runtime", root).value().Initialize());
  };
  table.operation = [&]() -> Status {
    ZORV_TRY(configure(root, kPlant, false, true));
    return ok();
  };
  table.recover = [](const fs::testing::CrashRun&) { return ok(); };
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE(run.n);
    if (sfs::exists(data + "/remote-web.json")) {
      time::FakeClock now{time::Instant::fromUnix(::time(nullptr))};
      auto access = userDataAccess(data);
      auto reader = [&](std::string_view b, std::string_view rel, bool check, std::size_t limit) {
        return readStateFile(b, rel, check, limit, [&](const fs::File& f) { return access->CheckFile(f); });
      };
      auto identity = readIdentity(data, reader, now);
      EXPECT_TRUE(identity && identity->has_value()) << (identity ? "none" : identity.error().text());
    }
    auto second = configure(root, kPlant, false, true);
    EXPECT_TRUE(second) << second.error().text();
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
}

// A certificate that ran out, or was made while the clock was wrong, is
// renewed by the same enrollment; one with more than thirty days left is
// confirmed as it is.
TEST_F(Setups, AnEnrollmentRenewsACertificateThatIsNotValidOrEndsWithinThirtyDays) {
  using std::chrono::days;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The thresholds are thirty days before the end and the start of validity. Four minutes back is
  // still after notBefore, which is five minutes before issue, but two days back is before it.
  const time::Instant made = clock.now();
  struct Case {
    const char* name;
    std::function<time::Instant(const Report&)> when;
    bool renewed;
  };
  const auto end = [](const Report& r) { return time::parseRfc3339(r.expiresAt).value(); };
  const std::vector<Case> cases = {
      {"ten days later", [&](const Report&) { return made + days(10); }, false},
      {"four minutes back", [&](const Report&) { return made - minutes(4); }, false},
      {"a second more than thirty days left", [&](const Report& r) { return end(r) - days(30) - seconds(1); },
       false},
      {"thirty days left", [&](const Report& r) { return end(r) - days(30); }, true},
      {"at its end", [&](const Report& r) { return end(r); }, true},
      {"400 days later", [&](const Report&) { return made + days(400); }, true},
      {"two days back", [&](const Report&) { return made - days(2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(root);
    clock.set(made);
    auto first = enroll();
    ASSERT_TRUE(first) << first.error().text();
    // The clock is moved only after the first enrollment, so the same certificate is judged at the
    // new time.
    clock.set(c.when(*first));
    const auto before = listing(root);
    auto got = enroll();
    ASSERT_TRUE(got) << got.error().text();
    if (!c.renewed) {
      EXPECT_EQ(json::encode(*got), json::encode(*first));
      EXPECT_EQ(listing(root), before);
      continue;
    }
    EXPECT_NE(got->certificateSha256, first->certificateSha256);
    EXPECT_NE(got->certificateFile, first->certificateFile);
    // The renewed receipt must be valid at the moved clock's time.
    EXPECT_TRUE(ValidateAt(*got, kPlant, clock.now())) << "the renewed receipt verifies";
    EXPECT_EQ(slurp(first->certificateFile), first->certificatePem) << "the first directory stays";
    auto access = userDataAccess(data);
    auto reader = [&](std::string_view b, std::string_view rel, bool check, std::size_t limit) {
      return readStateFile(b, rel, check, limit, [&](const fs::File& f) { return access->CheckFile(f); });
    };
    auto inForce = readIdentity(data, reader, clock);
    ASSERT_TRUE(inForce && inForce->has_value()) << (inForce ? "none" : inForce.error().text());
    EXPECT_EQ(json::encode((*inForce)->report(data)), json::encode(*got));

    const auto renewed = listing(root);
    // At the same time, the renewed certificate is no longer due, so it is confirmed unchanged.
    auto again = enroll();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(json::encode(*again), json::encode(*got)) << "a renewed certificate is confirmed";
    EXPECT_EQ(listing(root), renewed);
  }

  // Expired or not, another setup is not this one.
  sfs::remove_all(root);
  clock.set(made);
  ASSERT_TRUE(enroll());
  const auto before = listing(root);
  // The setups are compared before renewal is considered, so a different order of origins is
  // refused whether the certificate is expired or not yet valid.
  for (const time::Instant when : {made + days(400), made - days(2)}) {
    clock.set(when);
    const remoteweb::Setup reordered{1, kPlant.address, {kPlant.origins[1], kPlant.origins[0]}};
    auto got = enroll(reordered);
    EXPECT_EQ(got ? "ok" : got.error().text(), kDiffers);
    EXPECT_EQ(listing(root), before);
  }
}

// The old identity stays in force until the new one is published whole.
TEST_F(Setups, ACrashWhileRenewingLeavesAUsableIdentity) {
  const time::Instant made = clock.now();
  fs::testing::CrashTable table;
  table.action = fs::fault::Action::exit;
  table.prefix = data;
  table.prepare = [&] {
    sfs::remove_all(root);
    clock.set(made);
    ASSERT_TRUE(enroll());
    clock.set(made + std::chrono::days(400));
  };
  table.operation = [&]() -> Status {
    ZORV_TRY(enroll());
    return ok();
  };
  table.recover = [](const fs::testing::CrashRun&) { return ok(); };
  auto access = userDataAccess(data);
  const StateReader reader = [&](std::string_view b, std::string_view rel, bool check, std::size_t limit) {
    return readStateFile(b, rel, check, limit, [&](const fs::File& f) { return access->CheckFile(f); });
  };
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE(run.n);
    // readStoredIdentity ignores time, so it shows that the old or the new identity is on disk and
    // whole after every crash.
    auto stored = readStoredIdentity(data, reader);
    EXPECT_TRUE(stored && stored->has_value()) << (stored ? "none" : stored.error().text());
    auto retried = enroll();
    ASSERT_TRUE(retried) << retried.error().text();
    auto inForce = readIdentity(data, reader, clock);
    ASSERT_TRUE(inForce && inForce->has_value()) << (inForce ? "none" : inForce.error().text());
    // The retry must leave in force the certificate it reports.
    EXPECT_EQ((*inForce)->report(data).certificateSha256, retried->certificateSha256);
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
}

}  // namespace
}  // namespace zorv::remoteweb
