/*
 * Tests the inventory of compiled transfers: which releases it counts as known, which are pending
 * or pinned as future releases, the byte total of the transfers directory, and its refusals of
 * malformed directories, files and records. A fixture builds a manager over a test tree. It writes
 * signed transfer records in a chosen phase, edits their stored state, places staged releases in
 * the release root, and runs the inventory against kCurrent with the retained releases and
 * references it holds. expectRefusals resets both roots, the scratch directories and that retained
 * state before each case, so many cases can share one fixture. A last test checks plan validation
 * against a graph and how stored dependency lists are read.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/manager/compiled/compiled_retention_inventory.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/signing_trust.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/compiled_promotion.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::manager {
namespace {

namespace fsys = std::filesystem;
using fs::testing::slurp;
using fs::testing::writeFile;

// Four distinct lower-case ids used as transfer directory names; the inventory accepts these,
// while an upper-case spelling is refused below.
constexpr std::string_view kFirst = "0b1a6a56-1f61-4d4e-8d1b-2f1c1f4d0a01";
constexpr std::string_view kSecond = "3c2d1e0f-aaaa-4bbb-8ccc-0123456789ab";
constexpr std::string_view kThird = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
constexpr std::string_view kFourth = "9f86d081-884c-4d63-9f4b-1a2b3c4d5e6f";

// The base the device serves in these tests.
const presentation::Base kCurrent{std::string(64, 'a'), std::string(64, 'b'), 3};
// Shares the first digest of kCurrent but not the second, and sits one generation lower, so a
// transfer on it is of a base the device no longer serves.
const presentation::Base kOlder{std::string(64, 'a'), std::string(64, '9'), 2};

// Inserts right after the first match of anchor; a missing anchor fails the test yet still returns
// the text unchanged, so the caller's own checks keep running.
std::string insertAfter(std::string text, std::string_view anchor, std::string_view insert) {
  const auto at = text.find(anchor);
  EXPECT_NE(at, std::string::npos) << anchor;
  if (at != std::string::npos) text.insert(at + anchor.size(), insert);
  return text;
}

// Members initialise in declaration order: the tree before the manager built on its path, and the
// manager before `config`, which refers into it, so edits to `config` reach the inventory.
class TransferInventoryTest : public ::testing::Test {
 public:
  fs::testing::TestTree tree{"/run"};
  zorv::testing::Ed25519Signer signer;
  Manager m = testing::compiledTestManager(tree.path(), signer);
  Config& config = m.config;
  RetainedReleases retained;
  RetainedReferences references;
  // Counts transfers made, so each gets its own revision, scratch directory and host file content,
  // and therefore a release name of its own.
  int made = 0;

  [[nodiscard]] std::string dirOf(std::string_view id) const {
    return presentationTransfersRoot(config) + "/" + std::string(id);
  }

  // A transfer of a release of its own, every graph object missing, in
  // `phase` of `base`; finished phases and staged ones name their release.
  testing::CompiledStaging transfer(std::string_view id, const std::string& phase,
                                    const presentation::Base& base = kCurrent) {
    // Pre-increment: the first transfer gets revision 1, the second 2, and so on.
    const json::Int revision = ++made;
    auto s =
        testing::compiledStaging(m, signer, tree / ("scratch-" + std::to_string(revision)), std::string(id),
                                 {.files = {{"bin/zorv-webview", "host " + std::to_string(revision)}},
                                  .editManifest = [&](Manifest& mf) { mf.projectRevision = revision; }});
    PresentationStatus& st = s.transfer.status;
    st.phase = phase;
    st.base = base;
    const presentation::Manifest& g = s.built.graph;
    // The plan mirrors the status base; an empty base (generation 0) means a full release, any
    // other a presentation change, and every graph artifact is listed as missing.
    st.plan = TransferPlan{.base = base,
                           .change = base.generation == 0 ? "full-release" : "presentation",
                           .engineId = g.engineId,
                           .controlContractId = g.controlContractId,
                           .presentationId = g.presentationId,
                           .missing = g.artifacts};
    // Plan bytes are the sum of all artifact sizes, since every object is missing.
    for (const auto& a : g.artifacts) st.plan->transferBytes += a.bytes;
    if (phase != "prepared" && phase != "receiving") st.releaseName = s.built.release.name;
    // Only active transfers carry a receipt; on kCurrent its generation is 3 + 1 = 4, one past the
    // base.
    if (phase == "active") {
      st.receipt = PresentationReceipt{.transferId = std::string(id),
                                       .manifestSha256 = st.manifestSha256,
                                       .presentationId = g.presentationId,
                                       .buildId = s.built.release.manifest.buildId,
                                       .generation = base.generation + 1};
    }
    // EXPECT rather than ASSERT, so the staging is still returned to the caller.
    EXPECT_TRUE(writeTransfer(m, s.transfer));
    return s;
  }

  // The record rewritten as is, its updatedAt included.
  void rewrite(std::string_view id, const std::function<void(compiledTransfer&)>& edit) {
    // Parsed strictly and written back pretty-printed at mode 0600; nothing else in the record
    // changes, so the edit is the only difference.
    compiledTransfer t;
    ASSERT_TRUE(strictJSON(slurp(dirOf(id) + "/state.json"), t));
    edit(t);
    writeFile(dirOf(id) + "/state.json", json::encode(t, true), 0600);
  }

  // The release in the release root, as promotion leaves it.
  void place(const testing::CompiledStaging& s) {
    // Copies the built release to its target and records its release and graph as retained, the
    // state the inventory checks for a staged transfer.
    fsys::copy(s.built.release.dir, s.target, fsys::copy_options::recursive);
    retainedCompiledRelease& r = retained[s.built.release.name];
    r.release = s.built.release.release();
    r.graph = s.built.graph;
  }

  // A failure to load keys is reported but empty keys are passed on, so the inventory still runs
  // and its outcome is checked.
  Result<TransferInventory> inventory() {
    auto keys = effectiveSigningKeys(checkTrustedPath, config);
    EXPECT_TRUE(keys) << keys.error().text();
    return inventoryCompiledTransfers(Context::background(), config, keys ? *keys : SigningKeys{}, kCurrent,
                                      retained, references);
  }
};

// A missing transfers root is not an error: nothing is known, pending or counted.
TEST_F(TransferInventoryTest, NoTransferDirectoryMeansNoTransfers) {
  auto got = inventory();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->transferBytes, 0);
  EXPECT_EQ(got->pending, 0);
  EXPECT_TRUE(got->known.empty() && got->future.empty());
}

// One transfer per phase: active and staged on the served base, staged on an older base and left
// unplaced, and receiving.
TEST_F(TransferInventoryTest, PhasesDecideWhatIsKnownPendingAndPinned) {
  const auto active = transfer(kFirst, "active");
  // The receipt's generation equals the base's only for an unchanged presentation.
  rewrite(kFirst, [](compiledTransfer& t) {
    t.status.plan->change = "unchanged";
    t.status.receipt->generation = t.status.plan->base.generation;
  });
  const auto staged = transfer(kSecond, "staged");
  place(staged);
  // Unlike a staged transfer on the current base, this one needs no placed release and is only
  // counted as known.
  const auto older = transfer(kThird, "staged", kOlder);
  const auto receiving = transfer(kFourth, "receiving");

  auto got = inventory();
  ASSERT_TRUE(got) << got.error().text();
  // Known holds the active and older-base releases; the placed staged one and the receiving one
  // are pending and listed as future, with their graphs.
  EXPECT_EQ(got->known, (std::set<std::string>{active.built.release.name, older.built.release.name}));
  EXPECT_EQ(got->pending, 2);
  ASSERT_EQ(got->future.size(), 2u);
  EXPECT_EQ(got->future[0].name, staged.built.release.name);
  EXPECT_EQ(got->future[0].graph, staged.built.graph);
  EXPECT_EQ(got->future[1].name, receiving.built.release.name);
  // Only the staged release is pinned, under the digest of its manifest.
  EXPECT_EQ(
      references.entries(),
      (std::map<std::string, std::string>{{staged.built.release.name, staged.built.release.manifestSha256}}));
  // The expected total is the size of every regular file under the transfers root, walked
  // recursively.
  std::int64_t bytes = 0;
  for (const auto& e : fsys::recursive_directory_iterator(presentationTransfersRoot(config))) {
    if (e.is_regular_file()) bytes += static_cast<std::int64_t>(e.file_size());
  }
  EXPECT_EQ(got->transferBytes, bytes);

  // The same receipt for a presentation change is refused.
  rewrite(kFirst, [](compiledTransfer& t) { t.status.plan->change = "presentation"; });
  auto refused = inventory();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Ricevuta di attivazione incoerente");
}

// The first artifact in the graph gains an explicit empty dependency list, which the plan in the
// record leaves out.
TEST_F(TransferInventoryTest, AnEmptyDependencyListInTheGraphMatchesThePlanAsWritten) {
  auto s = transfer(kFirst, "prepared");
  // The graph, signed again, writes an empty list that the plan leaves out.
  const std::string dir = dirOf(kFirst);
  const presentation::Artifact& first = s.built.graph.artifacts.front();
  const std::string graph = insertAfter(slurp(dir + "/compiled-presentation.json"),
                                        "\"sha256\":\"" + first.sha256 + "\"", ",\"dependencies\":[]");
  // The graph is signed again over its new bytes, and the manifest then carries their hash and is
  // re-signed, so every signature and digest stays valid.
  const auto graphSig = signer.sign(graph);
  Manifest mf;
  ASSERT_TRUE(strictJSON(slurp(dir + "/manifest.json"), mf));
  mf.hashes["compiled-presentation.json"] = testing::hexSha256(graph);
  const std::string raw = json::encode(mf);
  const auto sig = signer.sign(raw);
  writeFile(dir + "/compiled-presentation.json", graph, 0600);
  writeFile(dir + "/compiled-presentation.sig", std::string(graphSig.begin(), graphSig.end()), 0600);
  writeFile(dir + "/manifest.json", raw, 0600);
  writeFile(dir + "/manifest.sig", std::string(sig.begin(), sig.end()), 0600);
  // The record's manifest digest is updated last, to the new manifest bytes, so only the
  // dependency list differs from a plain transfer.
  rewrite(kFirst, [&](compiledTransfer& t) { t.status.manifestSha256 = testing::hexSha256(raw); });
  auto got = inventory();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->pending, 1);
}

// One refusal case: its setup, the operation message expected, and the expected cause text.
struct RefusalCase {
  std::string name;
  std::function<void(TransferInventoryTest&)> setup;
  std::string message;
  std::optional<std::string> cause;  // "*" any cause
};

// Each case alone in fresh roots; the refusal leaves both trees as they were.
void expectRefusals(TransferInventoryTest& f, const std::vector<RefusalCase>& cases) {
  // Each case starts from empty roots, no scratch releases and no retained or referenced entries.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(presentationTransfersRoot(f.config));
    fsys::remove_all(f.config.releaseRoot);
    fsys::create_directories(f.config.releaseRoot);
    for (const auto& e : fsys::directory_iterator(f.tree.path())) {
      if (e.path().filename().string().starts_with("scratch-")) fsys::remove_all(e.path());
    }
    f.retained.clear();
    f.references = {};
    // Only a case whose name ends in "production" runs in production mode; the rest run in
    // development.
    f.config.mode = c.name.ends_with("production") ? "production" : "development";
    c.setup(f);
    // Both trees are snapshotted before the inventory and compared after, to show a refusal
    // changes neither.
    const auto snapshot = [&] {
      return std::pair(zorv::testing::treeState(f.config.releaseRoot),
                       zorv::testing::treeState(presentationTransfersRoot(f.config)));
    };
    const auto before = snapshot();
    auto got = f.inventory();
    ASSERT_FALSE(got);
    // Every refusal must be an operation error with the code below, not a plain error.
    const auto op = got.error().operationError();
    ASSERT_TRUE(op) << got.error().text();
    EXPECT_EQ(op->code, "compiled_retention_blocked");
    EXPECT_EQ(op->message, c.message);
    const auto& cause = got.error().cause();
    // With no cause expected there must be none; a leading "*" asks for a substring match,
    // otherwise the text must match exactly.
    if (!c.cause) {
      EXPECT_FALSE(cause) << cause->text();
    } else if (c.cause->front() == '*') {
      ASSERT_TRUE(cause);
      // The stars are stripped: "*not a directory*" searches for "not a directory", while a lone
      // "*" searches for the empty string and so accepts any cause.
      EXPECT_NE(cause->text().find(c.cause->substr(1, c.cause->size() > 1 ? c.cause->size() - 2 : 0)),
                std::string::npos)
          << cause->text();
    } else {
      ASSERT_TRUE(cause);
      EXPECT_EQ(cause->text(), *c.cause);
    }
    EXPECT_EQ(snapshot(), before);
  }
}

// A transfer whose record is then edited as is.
std::function<void(TransferInventoryTest&)> edit(std::function<void(compiledTransfer&)> fn,
                                                 std::string phase = "prepared",
                                                 presentation::Base base = kCurrent) {
  // fn, phase and base are captured by value, so the setup outlives this call; the transfer is
  // always the first id.
  return [=](TransferInventoryTest& f) {
    f.transfer(kFirst, phase, base);
    f.rewrite(kFirst, fn);
  };
}

// A prepared transfer whose directory is then changed.
std::function<void(TransferInventoryTest&)> inFirst(std::function<void(const std::string& dir)> fn) {
  // Makes a prepared transfer under the first id and hands its directory path to fn.
  return [=](TransferInventoryTest& f) {
    f.transfer(kFirst, "prepared");
    fn(f.dirOf(kFirst));
  };
}

TEST_F(TransferInventoryTest, RefusalsOfTheDirectoryAndItsFiles) {
  expectRefusals(
      *this,
      {
          {"transfers a regular file", [](auto& f) { writeFile(presentationTransfersRoot(f.config), "x"); },
           "Trasferimenti non leggibili", "*not a directory*"},
          {"16385 entries",
           [](auto& f) {
             fsys::create_directories(presentationTransfersRoot(f.config));
             // Links are the cheapest entries to make; the bound comes before any look at them.
             for (int i = 0; i < 16385; ++i) {
               ASSERT_EQ(
                   ::symlink("x", (presentationTransfersRoot(f.config) + "/" + std::to_string(i)).c_str()),
                   0);
             }
           },
           "Archivio ricevute oltre il limite di raccolta", std::nullopt},
          {"not a UUID", [](auto& f) { fsys::create_directories(f.dirOf("transfer")); },
           "Trasferimento inatteso; nessuna raccolta applicata", std::nullopt},
          {"upper-case UUID",
           [](auto& f) { fsys::create_directories(f.dirOf("7D444840-9DC0-11D1-B245-5FFDCE74FAD2")); },
           "Trasferimento inatteso; nessuna raccolta applicata", std::nullopt},
          {"a link",
           [](auto& f) {
             // The second id is a directory link to the first transfer's directory.
             f.transfer(kFirst, "prepared");
             fsys::create_directory_symlink(f.dirOf(kFirst), f.dirOf(kSecond));
           },
           "Trasferimento inatteso; nessuna raccolta applicata", std::nullopt},
          {"group-writable in production",
           inFirst([](const std::string& dir) { ::chmod(dir.c_str(), 0770); }), "Trasferimento non protetto",
           "*"},
          {"a sixth file", inFirst([](const std::string& dir) { writeFile(dir + "/extra", "x"); }),
           "Trasferimento incompleto o incerto", std::nullopt},
          {"four files", inFirst([](const std::string& dir) { fsys::remove(dir + "/manifest.sig"); }),
           "Trasferimento incompleto o incerto", std::nullopt},
          {"a foreign name",
           inFirst([](const std::string& dir) { fsys::rename(dir + "/manifest.sig", dir + "/other"); }),
           "File di trasferimento inatteso", std::nullopt},
          {"state.json a FIFO", inFirst([](const std::string& dir) {
             // state.json is swapped for a FIFO under the same name, so only its file type is
             // wrong.
             fsys::remove(dir + "/state.json");
             ASSERT_EQ(::mkfifo((dir + "/state.json").c_str(), 0600), 0);
           }),
           "File di trasferimento inatteso", std::nullopt},
          {"state.json over 4 MiB", inFirst([](const std::string& dir) {
             // 4194305 is 4 × 1048576 + 1, one byte over 4 MiB.
             ASSERT_EQ(::truncate((dir + "/state.json").c_str(), 4194305), 0);
           }),
           "Metadati di trasferimento non leggibili", "regular bounded file required: state.json"},
      });
}

// Each case changes one thing in an otherwise valid record or its signed files.
TEST_F(TransferInventoryTest, RefusalsOfTheRecord) {
  const std::string kPlanObjects = "Oggetti o base del trasferimento incoerenti";
  const std::string kActive = "Ricevuta di attivazione incoerente";
  expectRefusals(
      *this,
      {
          {"another transferId", edit([](auto& t) { t.status.transferId = std::string(kSecond); }),
           "Stato di trasferimento corrotto", std::nullopt},
          {"identity breaks the rule", edit([](auto& t) { t.identity.profileId = "../x"; }),
           "Stato di trasferimento corrotto", std::nullopt},
          {"updatedAt yesterday", edit([](auto& t) { t.updatedAt = "yesterday"; }),
           "Data del trasferimento non valida", "invalid RFC 3339 time \"yesterday\""},
          {"format 4 manifest",
           [](auto& f) {
             // A managed release is laid in a scratch root, which the next case removes with the
             // other scratch directories.
             f.transfer(kFirst, "prepared");
             Config scratch = f.config;
             scratch.releaseRoot = f.tree / "scratch-four";
             const auto four = testing::layManagedRelease(scratch, f.signer);
             // Its manifest and signature are copied over the transfer's, and the record gets that
             // manifest's digest, so digest and signature both match and only the manifest's
             // content differs.
             for (const char* name : {"manifest.json", "manifest.sig"}) {
               fsys::copy_file(four.dir + "/" + name, f.dirOf(kFirst) + "/" + name,
                               fsys::copy_options::overwrite_existing);
             }
             f.rewrite(kFirst, [&](auto& t) { t.status.manifestSha256 = four.manifestSha256; });
           },
           "Firma del trasferimento non verificabile", std::nullopt},
          {"digest of other bytes", edit([](auto& t) { t.status.manifestSha256 = std::string(64, 'f'); }),
           "Firma del trasferimento non verificabile", std::nullopt},
          {"signature of other bytes",
           inFirst([](const std::string& dir) { writeFile(dir + "/manifest.sig", std::string(64, 's')); }),
           "Firma del trasferimento non verificabile", "*"},
          {"graph of another release",
           [](auto& f) {
             // The second transfer's graph and signature replace the first's; both are signed, but
             // by a different release.
             f.transfer(kFirst, "prepared");
             const auto other = f.transfer(kSecond, "prepared");
             for (const char* name : {"compiled-presentation.json", "compiled-presentation.sig"}) {
               fsys::copy_file(other.built.release.dir + "/" + name, f.dirOf(kFirst) + "/" + name,
                               fsys::copy_options::overwrite_existing);
             }
           },
           "Graph del trasferimento non autenticabile", "*"},
          {"plan base unlike the status's", edit([](auto& t) { t.status.base = kOlder; }),
           "Piano del trasferimento incoerente", std::nullopt},
          {"another feature", edit([](auto& t) { t.status.feature = "other"; }),
           "Piano del trasferimento incoerente", std::nullopt},
          {"no plan", edit([](auto& t) { t.status.plan.reset(); }), "Piano del trasferimento incoerente",
           std::nullopt},
          {"plan of another engine", edit([](auto& t) { t.status.plan->engineId = std::string(64, 'e'); }),
           "Piano del trasferimento incoerente", std::nullopt},
          {"inactive base, presentation change",
           edit([](auto& t) { t.status.plan->change = "presentation"; }, "prepared", {}), kPlanObjects,
           "inactive transfer has a nonempty base"},
          {"active base not digests", edit([](auto& t) {
             // Status and plan bases are changed together, so they still agree and only the base
             // id's form is at fault.
             t.status.base.releaseId = "x";
             t.status.plan->base.releaseId = "x";
           }),
           kPlanObjects, "active transfer base is invalid"},
          {"unknown change", edit([](auto& t) { t.status.plan->change = "partial"; }), kPlanObjects,
           "transfer change class is invalid"},
          {"object not in the graph", edit([](auto& t) { t.status.plan->missing[0].path = "elsewhere"; }),
           kPlanObjects, "pending object is not in authenticated graph"},
          {"object twice", edit([](auto& t) {
             // The byte count is raised to match the duplicate, so only the repetition is wrong,
             // and it is reported as not in the graph.
             t.status.plan->missing.push_back(t.status.plan->missing[0]);
             t.status.plan->transferBytes += t.status.plan->missing[0].bytes;
           }),
           kPlanObjects, "pending object is not in authenticated graph"},
          {"plan writes an empty dependency list",
           [](auto& f) {
             // state.json is edited as raw text, since it is pretty-printed with a space after
             // each colon; the plan's first missing object gains an empty dependency list that the
             // graph does not have.
             const auto s = f.transfer(kFirst, "prepared");
             const std::string path = f.dirOf(kFirst) + "/state.json";
             writeFile(
                 path,
                 insertAfter(slurp(path), "\"sha256\": \"" + s.built.graph.artifacts.front().sha256 + "\"",
                             ", \"dependencies\": []"),
                 0600);
           },
           kPlanObjects, "pending object is not in authenticated graph"},
          {"byte count", edit([](auto& t) { t.status.plan->transferBytes += 1; }), kPlanObjects,
           "pending transfer byte count differs"},
          {"active without receipt", edit([](auto& t) { t.status.receipt.reset(); }, "active"), kActive,
           std::nullopt},
          {"receipt of another transfer",
           edit([](auto& t) { t.status.receipt->transferId = std::string(kSecond); }, "active"), kActive,
           std::nullopt},
          {"receipt of another manifest",
           edit([](auto& t) { t.status.receipt->manifestSha256 = std::string(64, 'f'); }, "active"), kActive,
           std::nullopt},
          {"receipt of another presentation",
           edit([](auto& t) { t.status.receipt->presentationId = std::string(64, 'f'); }, "active"), kActive,
           std::nullopt},
          {"receipt of another build", edit([](auto& t) { t.status.receipt->buildId = "other"; }, "active"),
           kActive, std::nullopt},
          {"receipt generation 0", edit([](auto& t) { t.status.receipt->generation = 0; }, "active", {}),
           kActive, std::nullopt},
          {"receipt generation below the base",
           edit([](auto& t) { t.status.receipt->generation = 2; }, "active"), kActive, std::nullopt},
          {"receipt generation of the base for a change",
           edit([](auto& t) { t.status.receipt->generation = 3; }, "active"), kActive, std::nullopt},
          {"active of another release", edit([](auto& t) { t.status.releaseName = "other-1"; }, "active"),
           kActive, std::nullopt},
          {"rolled back with a receipt",
           edit([](auto& t) { t.status.receipt = PresentationReceipt{.generation = 4}; }, "rolled_back"),
           "Ricevuta di rollback incoerente", std::nullopt},
          {"rolled back of another release",
           edit([](auto& t) { t.status.releaseName.clear(); }, "rolled_back"),
           "Ricevuta di rollback incoerente", std::nullopt},
          {"prepared with a receipt",
           edit([](auto& t) { t.status.receipt = PresentationReceipt{.generation = 4}; }),
           "Esito sospeso del trasferimento incoerente", std::nullopt},
          {"receiving with a foreign name",
           edit([](auto& t) { t.status.releaseName = "other-1"; }, "receiving"),
           "Esito sospeso del trasferimento incoerente", std::nullopt},
          {"staged without its name", edit([](auto& t) { t.status.releaseName.clear(); }, "staged"),
           "Nome della release sospesa incoerente", std::nullopt},
          {"staged of the current base, release missing", [](auto& f) { f.transfer(kFirst, "staged"); },
           "Release sospesa mancante", std::nullopt},
          {"pinning breaks the reference rule",
           [](auto& f) {
             // A reference under the same release name with a different digest is added first, so
             // pinning the staged release conflicts.
             const auto s = f.transfer(kFirst, "staged");
             f.place(s);
             ASSERT_TRUE(f.references.add(s.built.release.name, std::string(64, 'f')));
           },
           "Pin del trasferimento incoerente", "conflicting retained release reference"},
          {"paused", edit([](auto& t) { t.status.phase = "paused"; }),
           "Esito trasferimento incerto; raccolta rifiutata", std::nullopt},
      });
}

// Artifact a has no dependencies and b depends on a; the plan lists both, 3 + 4 = 7 bytes.
TEST(RetainedPlanTest, AnEmptyListWrittenInThePlanMatchesNoGraphArtifact) {
  presentation::Manifest graph;
  graph.artifacts = {
      {.path = "a", .role = "asset", .bytes = 3, .sha256 = std::string(64, '1'), .dependencies = {}},
      {.path = "b", .role = "asset", .bytes = 4, .sha256 = std::string(64, '2'), .dependencies = {"a"}}};
  TransferPlan plan{
      .base = kCurrent, .change = "presentation", .missing = graph.artifacts, .transferBytes = 7};
  // The optional last argument says, for each missing entry, whether the record wrote a dependency
  // list; with none given the plan is accepted.
  EXPECT_TRUE(validateRetainedCompiledPlan(plan, graph));
  // b written with ["a"] matches, but a written as an empty list does not match an artifact
  // without dependencies.
  EXPECT_TRUE(validateRetainedCompiledPlan(plan, graph, {false, true}));
  EXPECT_EQ(validateRetainedCompiledPlan(plan, graph, {true, true}).error().text(),
            "pending object is not in authenticated graph");

  // What a stored record says of each missing artifact.
  const std::string stored = R"({"status":{"plan":{"missing":[{"path":"a","dependencies":[]},{"path":"b"},)"
                             R"({"path":"c","dependencies":null},{"path":"d","dependencies":["a"]}]}}})";
  EXPECT_EQ(*listedPlanDependencies(stored), (std::vector<bool>{true, false, false, true}));
}

}  // namespace
}  // namespace zorv::manager
