/*
 * Table-driven tests for the readers of the protected original records: capture records, copy
 * journals, recovery-key requests, verified-key pointers, cutover preparations, and the settings
 * context of an enrolled transaction. Each case starts from an empty data directory, lays out
 * files, and returns the outcome it expects: "" for a record, "none" for no file, or an error
 * text. Where the error comes from a shared check such as the trusted-path check, the private-file
 * open or the bounded read, the case computes it by calling that check, so the table does not
 * restate those messages. After each load the tree must be exactly as it was before.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy_bundle.hpp"
#include "runtime/manager/legacy/original_capture_transaction_linux.hpp"
#include "runtime/manager/legacy/original_copy_linux.hpp"
#include "runtime/manager/legacy/original_cutover_linux.hpp"
#include "runtime/manager/legacy/original_installation_capture_linux.hpp"
#include "runtime/manager/legacy/original_key_linux.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/migration_builder.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::manager {
namespace {

using testing::hex64;
using testing::kOriginalCaptureId;
using testing::kOriginalKeyRequestId;
using testing::writeOriginalRecord;

// The passphrase appears both in the confirmed key fixtures and in the private settings, so the
// context test can check that the transaction reads it.
const std::string kPassphrase = "the device's backup passphrase, 2026";
const std::string kLegacyRequest = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// "" for a record, "none" for none, else the error's text.
template <class T>
std::string outcome(const Result<std::optional<T>>& r) {
  // An error wins over presence; an empty optional is reported as "none".
  if (!r) return r.error().text();
  return *r ? "" : "none";
}

// A JSON document padded with white space to exactly `size` bytes.
template <class T>
std::string padded(const T& record, std::size_t size) {
  // Padding with trailing spaces keeps the document valid JSON while reaching an exact byte count;
  // the encoding must already fit, or the test fails.
  std::string s = json::encode(record, true);
  EXPECT_LE(s.size(), size);
  s.resize(size, ' ');
  return s;
}

class OriginalRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Production mode, so the readers apply their production rules.
    config_ = testing::withRootsUnder(testing::validConfig(), tree_.path());
    config_.mode = "production";
    reset();
  }

  // An empty, trusted data directory.
  void reset() {
    // Removing the whole state root keeps files from earlier cases out of the next one.
    std::filesystem::remove_all(config_.stateRoot);
    std::filesystem::create_directories(data_);
    ::chmod(config_.stateRoot.c_str(), 0755);
    ::chmod(data_.c_str(), 0755);
  }
  std::string path(const std::string& name) const { return data_ + "/" + name; }
  void write(const std::string& name, std::string_view bytes, mode_t mode = 0600) const {
    fs::testing::writeFile(path(name), bytes, mode);
  }

  // Runs each case on a fresh tree: `arrange` lays it out and names the
  // expected outcome; the reader must leave the tree as it found it.
  template <class Load>
  void run(const std::string& name, const std::function<std::string()>& arrange, Load load) {
    // The case name labels any failure inside this call.
    SCOPED_TRACE(name);
    reset();
    const std::string want = arrange();
    const auto before = zorv::testing::treeState(tree_.path());
    ::alarm(20);
    // An alarm is armed around the load, so a reader blocked on a FIFO ends the test instead of
    // hanging it; the snapshot comparison below shows the reader created, removed and changed
    // nothing.
    EXPECT_EQ(load(), want);
    ::alarm(0);
    EXPECT_EQ(zorv::testing::treeState(tree_.path()), before);
  }

  fs::testing::TestTree tree_{"/var/lib"};
  Config config_;
  std::string data_ = tree_ / "state/data";
};

struct OriginalRecordsCase {
  std::string name;
  std::function<std::string()> arrange;
};

// The capture reader checks a record against the config and the requested id, and folds a size
// overrun, an unknown member and most field errors into one scope error.
TEST_F(OriginalRecordsTest, CaptureRecord) {
  const std::string kScope = "protected original-capture record scope invalid";
  const std::string kReference = "original-capture reference differs from protected record";
  const std::string file = "original-capture-" + kOriginalCaptureId + ".json";
  std::string id = kOriginalCaptureId;
  // `with` builds the fixture record for the current `id`, applies `edit`, writes it and returns
  // the expected outcome; `id` is read by reference, so the loop at the end reuses it with other
  // spellings.
  auto with = [&](const std::function<void(originalCaptureRecord&)>& edit, std::string want) {
    return [&, edit, want] {
      originalCaptureRecord r = testing::originalCapture(config_, id);
      edit(r);
      writeOriginalRecord(config_, "original-capture-" + id + ".json", r);
      return want;
    };
  };
  // An unfinished phase also drops the reference, since "capturing" and "abandoned" may not carry
  // one.
  auto unfinished = [](std::string phase) {
    return [phase](originalCaptureRecord& r) { r.phase = phase, r.reference.reset(); };
  };
  const std::string upper = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  // Example: 262144 bytes, exactly kOriginalCaptureRecordLimit, loads, and one more byte gives the
  // scope error. The id must match the file name byte for byte, so the upper-case spelling in a
  // lower-case file is refused; times have their own errors, and the phase is compared
  // case-sensitively.
  const OriginalRecordsCase cases[] = {
      {"complete", with([](auto&) {}, "")},
      {"missing", [] { return std::string("none"); }},
      {"data group-writable",
       [&] {
         ::chmod(data_.c_str(), 0775);
         // The expected text is whatever the trust check reports for the group-writable directory.
         return errorText(checkTrustedPath(data_, true));
       }},
      {"a link at the path",
       [&] {
         with([](auto&) {}, "")();
         // A valid record is moved aside and replaced by a link to it, so only the link can cause
         // the refusal.
         std::filesystem::rename(path(file), path("elsewhere"));
         std::filesystem::create_symlink(path("elsewhere"), path(file));
         return errorText(checkTrustedPath(path(file), true));
       }},
      {"a FIFO at the path",
       [&] {
         ::mkfifo(path(file).c_str(), 0600);
         // The alarm in run catches a reader that would block on this FIFO.
         return errorText(openPrivateBackupFile(path(file)));
       }},
      {"0640",
       [&] {
         with([](auto&) {}, "")();
         ::chmod(path(file).c_str(), 0640);
         return errorText(openPrivateBackupFile(path(file)));
       }},
      {"exactly 262144 bytes",
       [&] {
         write(file, padded(testing::originalCapture(config_), 262144));
         return std::string();
       }},
      {"262145 bytes",
       [&] {
         write(file, padded(testing::originalCapture(config_), 262145));
         return kScope;
       }},
      {"an unknown member",
       [&] {
         std::string s = json::encode(testing::originalCapture(config_));
         // The unknown member is spliced in after the opening brace, so the rest of the document
         // stays valid.
         write(file, "{\"extra\":1," + s.substr(1));
         return kScope;
       }},
      {"format 2", with([](auto& r) { r.formatVersion = 2; }, kScope)},
      {"another profile", with([](auto& r) { r.profileId = "line.b"; }, kScope)},
      {"another id", with([](auto& r) { r.id = "3f2504e0-4f89-41d3-9a0c-0305e82c3302"; }, kScope)},
      {"the id in another case", with([&](auto& r) { r.id = upper; }, kScope)},
      {"upper-case policy digest", with([](auto& r) { r.policySha256 = std::string(64, 'C'); }, kScope)},
      {"build id", with([](auto& r) { r.buildId = "-4.2"; }, kScope)},
      {"33-byte protocol", with([](auto& r) { r.protocolVersion = std::string(33, 'v'); }, kScope)},
      {"no signing keys", with([](auto& r) { r.trustedKeys.clear(); }, kScope)},
      {"a key that is no key", with([](auto& r) { r.trustedKeys["line"] = "x"; }, kScope)},
      {"creation time",
       with([](auto& r) { r.createdAt = "yesterday"; }, "original-capture creation time invalid")},
      {"update time", with([](auto& r) { r.updatedAt = ""; }, "original-capture update time invalid")},
      {"capturing", with(unfinished("capturing"), "")},
      {"abandoned", with(unfinished("abandoned"), "")},
      {"capturing with a reference", with([](auto& r) { r.phase = "capturing"; },
                                          "unfinished original capture cannot have a completed reference")},
      {"sealed", with([](auto& r) { r.phase = "sealed"; }, "")},
      {"sealed without reference",
       with([](auto& r) { r.phase = "sealed", r.reference.reset(); }, kReference)},
      {"complete with a null reference",
       [&] {
         // An explicit null reference on a complete record counts as no reference.
         std::string s = json::encode(testing::originalCapture(config_));
         auto at = s.find("\"reference\":{");
         // Replaces the reference object up to its first closing brace with null.
         s.replace(at, s.find('}', at) - at + 1, "\"reference\":null");
         write(file, s);
         return kReference;
       }},
      {"invalid reference", with([](auto& r) { r.reference->bytes = 0; }, kReference)},
      {"reference of another build", with([](auto& r) { r.reference->buildId = "legacy-4.3"; }, kReference)},
      {"reference of another protocol",
       with([](auto& r) { r.reference->protocolVersion = "v4"; }, kReference)},
      {"reference of another project", with([](auto& r) { r.reference->projectId = "plant-8"; }, kReference)},
      {"Complete", with([](auto& r) { r.phase = "Complete"; }, "original-capture record phase invalid")},
  };
  // Every table case loads the fixture capture id.
  for (const OriginalRecordsCase& c : cases)
    run(c.name, c.arrange, [&] { return outcome(loadOriginalCapture(id, config_)); });

  // The id names the file exactly as given, and the record carries it.
  for (std::string given : {upper, "{" + upper + "}", "urn:uuid:" + kOriginalCaptureId}) {
    // Each accepted UUID spelling loads the record written under that same spelling.
    id = given;
    run(given, with([](auto&) {}, ""), [&] { return outcome(loadOriginalCapture(given, config_)); });
    // A record written only under the lower-case file name is not found for another spelling: the
    // given id is used for the file name unchanged.
    run(
        given + " under the lower-case name",
        [&] {
          writeOriginalRecord(config_, file, testing::originalCapture(config_, given));
          return std::string("none");
        },
        [&] { return outcome(loadOriginalCapture(given, config_)); });
  }
  // An id in no UUID form fails before any file is read.
  EXPECT_EQ(errorText(loadOriginalCapture("capture-1", config_)),
            "exact original-capture request UUID required");
}

// A journal belongs to a complete capture; a mismatch in the transfer, size, parsing or format
// gives kTransfer, and a receipt that does not fit the transfer gives kReceipt.
TEST_F(OriginalRecordsTest, CopyJournal) {
  const std::string kTransfer = "protected original-copy transfer differs from completed capture";
  const std::string kReceipt = "protected saved original-copy receipt differs from its transfer";
  const std::string file = "original-copy-" + kOriginalCaptureId + ".json";
  originalCaptureRecord capture = testing::originalCapture(config_);
  auto with = [&](const std::function<void(originalCopyJournal&)>& edit, std::string want) {
    return [&, edit, want] {
      originalCopyJournal j = testing::originalCopy(capture);
      edit(j);
      writeOriginalRecord(config_, file, j);
      return want;
    };
  };
  const OriginalRecordsCase cases[] = {
      {"confirmed", with([](auto&) {}, "")},
      {"missing", [] { return std::string("none"); }},
      {"0640",
       [&] {
         with([](auto&) {}, "")();
         ::chmod(path(file).c_str(), 0640);
         return errorText(openPrivateBackupFile(path(file)));
       }},
      {"exactly 524288 bytes",
       [&] {
         // 524288 bytes load and 524289 are refused, which puts the journal limit at 524288.
         write(file, padded(testing::originalCopy(capture), 524288));
         return std::string();
       }},
      {"524289 bytes",
       [&] {
         write(file, padded(testing::originalCopy(capture), 524289));
         return kTransfer;
       }},
      {"not JSON", [&] { return write(file, "{"), kTransfer; }},
      {"format 2", with([](auto& j) { j.formatVersion = 2; }, kTransfer)},
      {"transfer of another capture",
       with([](auto& j) { j.transfer.scope.captureId = "3f2504e0-4f89-41d3-9a0c-0305e82c3302"; }, kTransfer)},
      {"transfer invalid", with([](auto& j) { j.transfer.challenge = std::string(64, 'C'); }, kTransfer)},
      {"reference of another size", with([](auto& j) { j.transfer.reference.bytes += 1; }, kTransfer)},
      {"reference of another digest",
       with([](auto& j) { j.transfer.reference.sha256 = hex64('a'); }, kTransfer)},
      {"reference of another copy",
       with([](auto& j) { j.transfer.reference.id = "6ba7b810-9dad-11d1-80b4-00c04fd430c9"; }, kTransfer)},
      {"one signing key fewer", with([](auto& j) { j.transfer.trustedKeys.erase("line"); }, kTransfer)},
      {"a key text changed",
       with([](auto& j) { j.transfer.trustedKeys["line"] = originalcopy::testing::kEd25519Pem; }, kTransfer)},
      {"unconfirmed", with([](auto& j) { j.copy.reset(); }, "")},
      {"copy null",
       [&] {
         // A "copy":null member is appended before the closing brace, and the journal still loads.
         std::string s = json::encode(testing::originalCopy(capture, ""));
         write(file, s.substr(0, s.size() - 1) + ",\"copy\":null}");
         return std::string();
       }},
      {"receipt proof in upper case", with([](auto& j) { j.copy->proof = std::string(64, 'F'); }, kReceipt)},
      {"receipt of another challenge",
       with([](auto& j) { j.copy->metadata.challenge = hex64('d'); }, kReceipt)},
      {"receipt of another capture",
       with([](auto& j) { j.copy->metadata.scope.captureId = "3f2504e0-4f89-41d3-9a0c-0305e82c3302"; },
            kReceipt)},
  };
  for (const OriginalRecordsCase& c : cases)
    run(c.name, c.arrange, [&] { return outcome(loadOriginalCopy(capture, config_)); });

  // Only a complete capture admits a journal.
  for (std::string phase : {"sealed", "capturing"}) {
    // A valid journal is still refused when its capture is sealed or capturing.
    originalCaptureRecord other = capture;
    other.phase = phase;
    run(phase, with([](auto&) {}, kTransfer), [&] { return outcome(loadOriginalCopy(other, config_)); });
  }
  // A round trip: the loaded journal equals the fixture that was written.
  auto loaded = [&] {
    reset();
    with([](auto&) {}, "")();
    return loadOriginalCopy(capture, config_);
  }();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, testing::originalCopy(capture));
}

// The request limit is 16384 bytes; an oversized or unparsable file, such as one with a duplicate
// member, gives kBounded, and content mismatches give kDiffers or kConfirmation.
TEST_F(OriginalRecordsTest, KeyRequest) {
  const std::string kBounded = "bounded protected recovery-key record required";
  const std::string kDiffers = "protected recovery-key request differs from saved original";
  const std::string kConfirmation = "protected recovery-key confirmation invalid";
  const std::string file = "original-key-" + kOriginalKeyRequestId + ".json";
  const originalcopy::Metadata transfer = testing::originalTransfer(testing::originalCapture(config_));
  auto with = [&](const std::function<void(originalKeyRecord&)>& edit, std::string want) {
    return [&, edit, want] {
      originalKeyRecord r = testing::confirmedOriginalKey(transfer, kPassphrase);
      edit(r);
      writeOriginalRecord(config_, file, r);
      return want;
    };
  };
  // Rebuilds the confirmed record with fixed times and replaces only the confirmation time. The
  // table shows the window: confirmation at 10:00:00 passes, while 09:59:59 and 10:10:00 (the case
  // named for expiry) fail, so issue time is inside and expiry outside.
  auto confirmedAt = [&](std::string at) {
    return [&, at](originalKeyRecord& r) {
      r = testing::confirmedOriginalKey(transfer, kPassphrase, "2026-12-14T10:00:00Z",
                                        "2026-12-14T10:00:00Z");
      r.confirmedAt = at;
    };
  };
  const OriginalRecordsCase cases[] = {
      {"confirmed", with([](auto&) {}, "")},
      {"missing", [] { return std::string("none"); }},
      {"exactly 16384 bytes",
       [&] {
         write(file, padded(testing::confirmedOriginalKey(transfer, kPassphrase), 16384));
         return std::string();
       }},
      {"16385 bytes",
       [&] {
         write(file, padded(testing::confirmedOriginalKey(transfer, kPassphrase), 16385));
         return kBounded;
       }},
      {"a duplicate member",
       [&] { return write(file, "{\"formatVersion\":1,\"formatVersion\":1}"), kBounded; }},
      {"format 2", with([](auto& r) { r.formatVersion = 2; }, kDiffers)},
      {"challenge of another request",
       with([](auto& r) { r.challenge.id = "9b2f5a3e-1c4d-4e8f-9a6b-7c8d9e0f1a2c"; }, kDiffers)},
      {"challenge of another transfer",
       with([](auto& r) { r.challenge.transferSha256 = hex64('d'); }, kDiffers)},
      {"challenge of bad length",
       with([](auto& r) { r.challenge.expiresAt = "2026-12-14T10:10:01Z"; }, kDiffers)},
      {"confirmed exactly at issue", with(confirmedAt("2026-12-14T10:00:00Z"), "")},
      {"confirmed exactly at expiry", with(confirmedAt("2026-12-14T10:10:00Z"), kConfirmation)},
      {"confirmed before issue", with(confirmedAt("2026-12-14T09:59:59Z"), kConfirmation)},
      {"confirmation time missing", with([](auto& r) { r.confirmedAt.clear(); }, kConfirmation)},
      {"receipt of another nonce",
       with([](auto& r) { r.receipt->challenge.nonce = hex64('f'); }, kConfirmation)},
      {"receipt proof not hex", with([](auto& r) { r.receipt->proof = "x"; }, kConfirmation)},
      {"unconfirmed", with([](auto& r) { r.receipt.reset(), r.confirmedAt.clear(); }, "")},
      {"unconfirmed with a time",
       with([](auto& r) { r.receipt.reset(); }, "unconfirmed recovery-key request has confirmation data")},
      {"receipt null",
       [&] {
         // A receipt of null with an empty confirmation time counts as unconfirmed and loads.
         originalKeyRecord r = testing::originalKeyRequest(transfer);
         std::string s = json::encode(r);
         write(file, s.substr(0, s.size() - 1) + ",\"receipt\":null,\"confirmedAt\":\"\"}");
         return std::string();
       }},
  };
  for (const OriginalRecordsCase& c : cases) {
    run(c.name, c.arrange,
        [&] { return outcome(loadOriginalKey(kOriginalKeyRequestId, config_, transfer)); });
  }
  // A request id in no UUID form fails before any file is read.
  EXPECT_EQ(errorText(loadOriginalKey("key-1", config_, transfer)),
            "exact recovery-key request UUID required");
}

// A pointer that loads its request but finds it missing, unconfirmed or damaged gives kNoReceipt
// in each case; the scope of the pointer gives kScope.
TEST_F(OriginalRecordsTest, VerifiedKeyPointer) {
  const std::string kScope = "protected recovery-key confirmation scope invalid";
  const std::string kNoReceipt = "protected recovery-key pointer has no confirmed receipt";
  const std::string file = "original-key-verified-" + kOriginalCaptureId + ".json";
  const originalcopy::Metadata transfer = testing::originalTransfer(testing::originalCapture(config_));
  auto with = [&](const std::function<void(originalKeyPointer&, originalKeyRecord&)>& edit,
                  std::string want) {
    return [&, edit, want] {
      originalKeyPointer p = testing::originalKeyPointerOf(transfer);
      originalKeyRecord r = testing::confirmedOriginalKey(transfer, kPassphrase);
      edit(p, r);
      writeOriginalRecord(config_, file, p);
      // A format version of 0 means no request file is written, which the "request file missing"
      // case uses.
      if (r.formatVersion != 0) writeOriginalRecord(config_, "original-key-" + p.id + ".json", r);
      return want;
    };
  };
  const OriginalRecordsCase cases[] = {
      {"confirmed", with([](auto&, auto&) {}, "")},
      {"no pointer", [] { return std::string("none"); }},
      {"pointer over 16384 bytes",
       [&] {
         // The pointer uses the recovery-key record limit of 16384 bytes and its error.
         return write(file, padded(testing::originalKeyPointerOf(transfer), 16385)),
                std::string(
                    "bounded protected recovery-key "
                    "record required");
       }},
      {"format 2", with([](auto& p, auto&) { p.formatVersion = 2; }, kScope)},
      {"another capture",
       with([](auto& p, auto&) { p.scope.captureId = "3f2504e0-4f89-41d3-9a0c-0305e82c3302"; }, kScope)},
      {"another profile", with([](auto& p, auto&) { p.scope.profileId = "line.b"; }, kScope)},
      {"id that is no UUID", with([](auto& p, auto&) { p.id = "key"; }, kScope)},
      {"request file missing", with([](auto&, auto& r) { r.formatVersion = 0; }, kNoReceipt)},
      {"request unconfirmed",
       with([](auto&, auto& r) { r.receipt.reset(), r.confirmedAt.clear(); }, kNoReceipt)},
      {"request damaged", with([](auto&, auto& r) { r.formatVersion = 2; }, kNoReceipt)},
  };
  for (const OriginalRecordsCase& c : cases) {
    run(c.name, c.arrange, [&] { return outcome(loadVerifiedOriginalKey(config_, transfer)); });
  }
  // Unlike the challenge's, the pointer's scope is a nested object.
  EXPECT_EQ(json::encode(testing::originalKeyPointerOf(transfer)),
            R"({"formatVersion":1,"scope":{"projectId":"plant-7","profileId":"line.a","captureId":")" +
                kOriginalCaptureId + R"("},"id":")" + kOriginalKeyRequestId + R"("})");
}

// A cutover preparation is keyed by the legacy request id; a file over 16384 bytes fails the
// bounded read, and a group-readable file gives kProtected.
TEST_F(OriginalRecordsTest, CutoverPreparation) {
  const std::string kScope = "original-recovery preparation scope invalid";
  const std::string kProtected = "protected original-recovery preparation required";
  const std::string kTime = "original-recovery preparation timestamp invalid";
  const std::string file = "original-cutover-" + kLegacyRequest + ".json";
  // The source holds a build name and three digests; validate refuses a bad name or digest, as the
  // checks at the end show.
  const originalCutoverSource source{"legacy-4.2", hex64('1'), hex64('2'), hex64('3')};
  auto prepared = [&] {
    return testing::originalCutoverPreparation(config_, testing::originalCapture(config_), source,
                                               kLegacyRequest, "build-42-0123456789abcdef", "build-42",
                                               hex64('4'));
  };
  auto with = [&](const std::function<void(originalCutoverRecord&)>& edit, std::string want,
                  mode_t mode = 0600) {
    return [&, edit, want, mode] {
      originalCutoverRecord r = prepared();
      edit(r);
      // The file mode is set per case, so mode cases need no separate arrange.
      write(file, json::encode(r, true), mode);
      return want;
    };
  };
  const OriginalRecordsCase cases[] = {
      {"prepared", with([](auto&) {}, "")},
      {"missing", [] { return std::string("none"); }},
      {"data group-writable",
       [&] {
         ::chmod(data_.c_str(), 0775);
         return errorText(checkTrustedPath(data_, true));
       }},
      {"16385 bytes",
       [&] {
         write(file, padded(prepared(), 16385));
         return "regular bounded file required: " + file;
       }},
      {"exactly 16384 bytes", [&] { return write(file, padded(prepared(), 16384)), std::string(); }},
      {"a link at the path",
       [&] {
         write("elsewhere", json::encode(prepared()));
         std::filesystem::create_symlink(path("elsewhere"), path(file));
         // The expected text comes from the bounded read of a link at the path.
         return errorText(readBoundedFile(path(file), 16384));
       }},
      {"a FIFO at the path",
       [&] {
         ::mkfifo(path(file).c_str(), 0600);
         return errorText(readBoundedFile(path(file), 16384));
       }},
      {"group-writable", with([](auto&) {}, "", 0620)},
      {"0640", with([](auto&) {}, kProtected, 0640)},
      {"format 2", with([](auto& r) { r.formatVersion = 2; }, kScope)},
      {"another project", with([](auto& r) { r.projectId = "plant-8"; }, kScope)},
      {"selection of another operation",
       with([](auto& r) { r.selection.legacyRequestId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3e"; }, kScope)},
      {"selection of a bad release name", with([](auto& r) { r.selection.releaseName = "-r"; }, kScope)},
      {"capture id", with([](auto& r) { r.captureId = "capture"; }, kScope)},
      {"reference invalid", with([](auto& r) { r.reference.sha256 = "x"; }, kScope)},
      {"reference of another profile", with([](auto& r) { r.reference.profileId = "line.b"; }, kScope)},
      {"source invalid", with([](auto& r) { r.source.capturePolicySha256 = "x"; }, kScope)},
      {"reference of another build than the source",
       with([](auto& r) { r.reference.buildId = "legacy-4.3"; }, kScope)},
      {"release build", with([](auto& r) { r.buildId = "build 42"; }, kScope)},
      {"manifest digest in upper case",
       with([](auto& r) { r.manifestSha256 = std::string(64, 'A'); }, kScope)},
      {"an unknown member", [&] { return write(file, "{\"x\":1}"), kScope; }},
      {"zero time", with([](auto& r) { r.preparedAt = "0001-01-01T00:00:00Z"; }, kTime)},
      {"no time", with([](auto& r) { r.preparedAt.clear(); }, kTime)},
  };
  for (const OriginalRecordsCase& c : cases) {
    // A group-writable file passes the preparation's own check only to
    // meet the trust rule first.
    std::function<std::string()> arrange = c.arrange;
    if (c.name == "group-writable") {
      arrange = [&, a = c.arrange] {
        a();
        return errorText(checkTrustedPath(path(file), true));
      };
    }
    run(c.name, arrange, [&] { return outcome(loadOriginalCutover(kLegacyRequest, config_)); });
  }
  // Both the operation id and the source identities are checked before any preparation is read.
  EXPECT_EQ(errorText(loadOriginalCutover("op", config_)), "exact original-recovery operation UUID required");
  EXPECT_EQ(errorText(originalCutoverSource{"legacy-4.2", hex64('1'), hex64('2'), "x"}.validate()),
            "protected original source policy identities required");
  EXPECT_EQ(errorText(originalCutoverSource{"-", hex64('1'), hex64('2'), hex64('3')}.validate()),
            "protected original source policy identities required");
}

TEST_F(OriginalRecordsTest, ReadingContext) {
  LegacyPaths paths = productionLegacyPaths();
  paths.configDir = tree_ / "etc";
  paths.privateSettings = paths.configDir + "/private.json";
  std::filesystem::create_directories(paths.configDir);
  ::chmod(paths.configDir.c_str(), 0755);
  // The clock is at 12:05 at +02:00, so keyNow is expected as 10:05:00Z with offset 0: the
  // transaction gives key times in UTC.
  time::FakeClock clock(zorv::testing::at("2026-12-14T12:05:00+02:00"));
  // Only backupPassphrase is compared below; the other members show that the file may carry
  // settings besides it.
  const std::string settings =
      R"({"port":8080,"environment":null,"backupPassphrase":")" + kPassphrase + "\"}";
  struct ContextCase {
    std::string name;
    std::function<std::string()> arrange;
  };
  const ContextCase cases[] = {
      {"missing",
       [&] {
         std::filesystem::remove(paths.privateSettings);
         // A missing or group-writable settings file is refused by the check, while a
         // group-readable or unparsable one is refused only on reading.
         return errorText(CheckPrivateSettings(paths.privateSettings, config_));
       }},
      {"group-writable",
       [&] {
         fs::testing::writeFile(paths.privateSettings, settings, 0620);
         return errorText(CheckPrivateSettings(paths.privateSettings, config_));
       }},
      {"group-readable",
       [&] {
         fs::testing::writeFile(paths.privateSettings, settings, 0640);
         return errorText(ReadPrivateSettings(paths.privateSettings));
       }},
      {"not JSON",
       [&] {
         fs::testing::writeFile(paths.privateSettings, "{", 0600);
         return errorText(ReadPrivateSettings(paths.privateSettings));
       }},
      {"readable",
       [&] { return fs::testing::writeFile(paths.privateSettings, settings, 0600), std::string(); }},
  };
  for (const ContextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.arrange();
    // Only "readable" may expect success, so an arrange that returns "" by mistake fails here.
    ASSERT_FALSE(want.empty() && c.name != "readable");
    // Cases are not reset, and each arrange overwrites the settings file, so their order does not
    // matter.
    auto tx = enrolledOriginalTransaction(config_, paths, clock);
    EXPECT_EQ(errorText(tx), want);
    if (!tx) continue;
    // A transaction built from readable settings keeps the config as passed and exposes the file's
    // passphrase.
    EXPECT_EQ(tx->config(), config_);
    EXPECT_EQ(tx->passphrase(), kPassphrase);
    EXPECT_EQ(time::formatRfc3339(tx->keyNow()), "2026-12-14T10:05:00Z");
    EXPECT_EQ(tx->keyNow().offsetSeconds(), 0);
  }
}

}  // namespace
}  // namespace zorv::manager
