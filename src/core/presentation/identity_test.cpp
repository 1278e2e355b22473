/*
 * Checks the two tagged identities, Verify and Classify against the fixtures. For the identities,
 * one JSON line per manifest is piped into a Python script that rebuilds both hashes from the
 * member lists, and its printed pairs are compared with EngineIdentity and ContentIdentity. The
 * Verify cases sign each byte variant with a freshly generated Ed25519 key and alter the bytes,
 * the key table or the signature length. Each then expects either the fixture manifest back or one
 * exact error text. The Classify cases edit a copy of a fixture, reseal it and compare the change
 * kind.
 */
#include "core/presentation/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/signature.hpp"
#include "base/process/process.hpp"
#include "core/presentation/manifest_fixture.hpp"

namespace zorv::presentation {
namespace {

using testing::artifact;

// Builds both identity texts by hand from the member lists, without our
// encoder: one line of "<engine> <content>" per manifest line.
constexpr const char* kOracle = R"PY(
import sys, json, hashlib
def dumps(v):
    t = json.dumps(v, separators=(',', ':'), ensure_ascii=False)
    return t.replace('<', '\\u003c').replace('>', '\\u003e').replace('&', '\\u0026')
def tagged(tag, v):
    return hashlib.sha256(tag.encode() + b'\0' + dumps(v).encode()).hexdigest()
ENGINE = {'backend', 'native-engine', 'native-launcher', 'native-library', 'web-engine', 'webview-host', 'webview-library'}
def art(a):
    d = {'path': a['path'], 'role': a['role'], 'bytes': a['bytes'], 'sha256': a['sha256']}
    deps = sorted(a.get('dependencies') or [], key=lambda s: s.encode())
    if deps:
        d['dependencies'] = deps
    return d
def norm(arts, engine):
    return sorted([art(a) for a in arts if not engine or a['role'] in ENGINE], key=lambda a: a['path'].encode())
def pick(r, keys):
    return {k: r[k] for k in keys}
for line in sys.stdin:
    m = json.loads(line)
    n, w, wn = m.get('native'), m.get('web'), m.get('windowsNative')
    nid = wn['engineId'] if wn else (n['engineId'] if n else '')
    nabi = wn['abiId'] if wn else (n['abiId'] if n else '')
    e = {'Platform': m['platform'], 'NativeID': nid, 'NativeABI': nabi,
         'WebID': w['engineId'] if w else '', 'Artifacts': norm(m['artifacts'], True)}
    native = None
    if n:
        native = pick(n, ['abi', 'protocol', 'enginePath', 'launcherPath', 'modulePath', 'metadataPath',
                          'engineId', 'abiId', 'presentationId', 'controlMapId', 'metadataSha256'])
        if n.get('libraries'):
            native['libraries'] = n['libraries']
    web = None
    if w:
        web = pick(w, ['abi', 'engineId', 'presentationId', 'entryPath'])
        if w.get('hostPath'):
            web['hostPath'] = w['hostPath']
    c = {'Identity': {'projectId': m['identity']['projectId'], 'profileId': m['identity']['profileId']},
         'Platform': m['platform'], 'Engine': m['engineId'], 'Control': m['controlContractId'],
         'Native': native, 'Web': web, 'Artifacts': norm(m['artifacts'], False)}
    if wn:
        c['WindowsNative'] = pick(wn, ['protocol', 'engineId', 'abiId', 'metadataSha256', 'compilerWitnessSha256'])
    print(tagged('zorv-engine-set-v1', e), tagged('zorv-presentation-v1', c))
)PY";

// Windows native plus a Web renderer with no host path, a mix Validate accepts. It gives the
// script a manifest carrying both the windowsNative and web blocks, where the engine id must come
// from windowsNative.
Manifest windowsNativeWithWeb() {
  Manifest m = testing::windowsNativeManifest();
  m.web = Web{.abi = 1,
              .engineId = testing::digest('1'),
              .presentationId = testing::digest('2'),
              .entryPath = "web/index.html",
              .hostPath = ""};
  // The entry's dependencies are listed out of byte order, so both encoders must sort them to
  // agree.
  m.artifacts.push_back(artifact("web/index.html", role::webEntry, {"web/z.js", "web/engine.js"}));
  m.artifacts.push_back(artifact("web/engine.js", role::webEngine));
  m.artifacts.push_back(artifact("web/z.js", role::webPage));
  // Reseals after the additions, or the stored ids would still be those of the plain Windows
  // native manifest.
  testing::seal(m);
  return m;
}

TEST(PresentationIdentity, EqualsIndependentOracle) {
  std::vector<Manifest> manifests = {testing::webManifest(), testing::nativeManifest(),
                                     windowsNativeWithWeb()};
  // One manifest per line, since the script decodes standard input line by line.
  std::string input;
  for (const Manifest& m : manifests) input += json::encode(m) + "\n";
  process::Command cmd{.program = "/usr/bin/python3", .args = {"-c", kOracle}};
  // Bounds standard output and error output at 1 << 20 bytes each, with the paired error when a
  // stream runs past it.
  process::RunOptions opts({1 << 20, Error::msg("oracle output too long")},
                           {1 << 20, Error::msg("oracle errors too long")});
  opts.input = input;
  process::RunResult r = process::run(Context::background(), cmd, opts);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text() << "\n" << r.errorOutput;
  std::string want;
  // Same shape as the script's print: engine identity, one space, content identity, newline, in
  // input order.
  for (const Manifest& m : manifests) want += m.EngineIdentity() + " " + m.ContentIdentity() + "\n";
  EXPECT_EQ(r.output, want);
  for (const Manifest& m : manifests) EXPECT_TRUE(m.Validate(m.identity).has_value()) << json::encode(m);
}

TEST(PresentationIdentity, OrderOfArtifactsAndDependenciesDoesNotCount) {
  Manifest m = testing::nativeManifest();
  Manifest reordered = m;
  // Reverses both the artifact list and every dependency list; normalizedArtifacts sorts both by
  // bytes, so neither identity moves.
  std::reverse(reordered.artifacts.begin(), reordered.artifacts.end());
  for (Artifact& a : reordered.artifacts) std::reverse(a.dependencies.begin(), a.dependencies.end());
  EXPECT_EQ(reordered.EngineIdentity(), m.EngineIdentity());
  EXPECT_EQ(reordered.ContentIdentity(), m.ContentIdentity());
  // The libraries keep their declared order in the content identity.
  std::reverse(reordered.native->libraries.begin(), reordered.native->libraries.end());
  // The fixture declares libz before liba, so the reversal yields a new library order and with it
  // a different content identity.
  EXPECT_NE(reordered.ContentIdentity(), m.ContentIdentity());
}

struct Signed {
  std::string bytes;
  std::array<std::uint8_t, 64> signature{};
  SigningKeys keys;
};

// Each call generates a new key pair, signs either the given bytes as they are or the indented
// encoding of m, and files the public key under m.signingKeyId.
Signed sign(const Manifest& m, std::optional<std::string> bytes = std::nullopt) {
  Signed s;
  s.bytes = bytes ? std::move(*bytes) : json::encode(m, true);
  auto pair = crypto::ed25519Generate();
  EXPECT_TRUE(pair.has_value());
  auto msg = std::span(reinterpret_cast<const std::uint8_t*>(s.bytes.data()), s.bytes.size());
  s.signature = crypto::ed25519Sign(pair->seed, msg).value();
  s.keys[m.signingKeyId] = std::vector<std::uint8_t>(pair->publicKey.begin(), pair->publicKey.end());
  return s;
}

// Every case verifies against the fixture's own scope. An empty want means the bytes must decode
// to exactly the fixture manifest.
TEST(PresentationVerify, Cases) {
  const Identity scope{"plant-7", "line.A"};
  Manifest m = testing::webManifest();
  std::string text = json::encode(m, true);
  const std::string bounded = "bounded signed compiled presentation required";
  const std::string unauthorized = "compiled presentation signature/key not authorized";
  const std::string trailing = "trailing compiled presentation metadata";
  // A member name in another case, and a repeated member whose last value counts.
  std::string folded = text;
  // 10 is the length of "platform" with its quotes, so exactly the member name is replaced.
  folded.replace(folded.find("\"platform\""), 10, "\"PLATFORM\"");
  // Puts a linux-amd64 platform before the real one; the case passes only if the later linux-arm
  // value is kept.
  std::string repeated = "{\"platform\":\"linux-amd64\"," + text.substr(1);
  // A repeated object member is decoded over the earlier one, member by member.
  std::string repeatedObject = text;
  // rfind hits the outermost closing brace, so the partial web object follows the original. Its
  // abi matches, so the decoded manifest still equals the fixture.
  repeatedObject.insert(repeatedObject.rfind('}'), ",\"web\":{\"abi\":1}");
  std::string unknown = "{\"extra\":1," + text.substr(1);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
    std::function<void(Signed&)> tamper = [](Signed&) {};
    // How many leading signature bytes reach Verify; 63 exercises the length check with an
    // otherwise valid signature.
    std::size_t signatureBytes = 64;
  };
  // 2 << 20 is 2,097,152 bytes. Padding with blanks up to that size passes and one more byte
  // fails, so the limit is inclusive. Trailing whitespace is accepted, but a second value or other
  // text is not. A 31-byte key, a key under another id and a signature over other bytes all give
  // the same unauthorized text.
  const Case cases[] = {
      {"indented", text, ""},
      {"trailing blanks", text + " \n\r\t\n", ""},
      {"case-folded member", folded, ""},
      {"repeated member", repeated, ""},
      {"repeated object member", repeatedObject, ""},
      {"empty", "", bounded},
      {"above 2 MiB", text + std::string((2 << 20) + 1 - text.size(), ' '), bounded},
      {"exactly 2 MiB", text + std::string((2 << 20) - text.size(), ' '), ""},
      {"second value", text + "{}", trailing},
      {"trailing text", text + "\nx", trailing},
      {"unknown member", unknown, "json: unknown field \"extra\""},
      {"short signature", text, bounded, [](Signed&) {}, 63},
      {"key not in table", text, unauthorized,
       [](Signed& s) {
         // Keeps the key but files it under an id other than the manifest's signingKeyId.
         s.keys = {{"other", s.keys.begin()->second}};
       }},
      {"key of 31 bytes", text, unauthorized, [](Signed& s) { s.keys.begin()->second.pop_back(); }},
      {"signature of other bytes", text, unauthorized, [](Signed& s) { s.bytes += "\n"; }},
  };
  // Each case signs its own bytes, so only the tamper step or the shortened signature can break
  // the signature.
  for (const Case& c : cases) {
    Signed s = sign(m, c.bytes);
    c.tamper(s);
    Verified v =
        Verify(s.bytes, std::span<const std::uint8_t>(s.signature).first(c.signatureBytes), s.keys, scope);
    if (c.want.empty()) {
      EXPECT_TRUE(v.status.has_value()) << c.name << ": " << v.status.error().text();
      EXPECT_EQ(v.manifest, m) << c.name;
    } else {
      ASSERT_FALSE(v.status.has_value()) << c.name;
      EXPECT_EQ(v.status.error().text(), c.want) << c.name;
    }
  }
}

// The signature covers the plain encoding, not these bytes, so both the signature and the decoding
// fail; the unknown member is the error reported.
TEST(PresentationVerify, UnknownMemberWinsOverABadSignature) {
  Manifest m = testing::webManifest();
  std::string text = "{\"Extra\":true," + json::encode(m).substr(1);
  Signed s = sign(m);
  Verified v = Verify(text, s.signature, s.keys, m.identity);
  ASSERT_FALSE(v.status.has_value());
  EXPECT_EQ(v.status.error().text(), "json: unknown field \"Extra\"");
}

// A resealed second backend keeps the identities consistent and the signature good, so the failure
// comes from Validate. A scope that differs is then reported as an identity mismatch.
TEST(PresentationVerify, ValidateRunsAfterTheSignature) {
  Manifest m = testing::webManifest();
  m.artifacts.push_back(artifact("bin/second", role::backend));
  testing::seal(m);
  Signed s = sign(m);
  Verified v = Verify(s.bytes, s.signature, s.keys, m.identity);
  ASSERT_FALSE(v.status.has_value());
  EXPECT_EQ(v.status.error().text(), "exactly one compiled backend required");
  v = Verify(s.bytes, s.signature, s.keys, Identity{"plant-7", "line.B"});
  EXPECT_EQ(v.status.error().text(), "compiled presentation identity/version mismatch");
}

// compilerDigest lies outside both identities and gives unchanged. Page, media and native protocol
// edits give presentation. A backend artifact, the control contract or the platform gives
// full-release.
TEST(PresentationClassify, Cases) {
  struct Case {
    const char* name;
    Manifest (*base)();
    std::function<void(Manifest&)> edit;
    std::string want;
  };
  auto at = [](Manifest& m, std::string_view path) -> Artifact& {
    return *std::find_if(m.artifacts.begin(), m.artifacts.end(),
                         [&](const Artifact& a) { return a.path == path; });
  };
  const Case cases[] = {
      {"same", &testing::webManifest, [](Manifest&) {}, "unchanged"},
      {"reordered", &testing::webManifest,
       [](Manifest& m) { std::reverse(m.artifacts.begin(), m.artifacts.end()); }, "unchanged"},
      {"media changed", &testing::webManifest,
       [&](Manifest& m) { at(m, "web/logo.png").sha256 = testing::digest('e'); }, "presentation"},
      {"page changed", &testing::webManifest, [&](Manifest& m) { at(m, "web/app.js").bytes = 99; },
       "presentation"},
      {"compiler changed", &testing::webManifest,
       [](Manifest& m) { m.compilerDigest = testing::digest('f'); }, "unchanged"},
      {"native protocol only", &testing::nativeManifest, [](Manifest& m) { m.native->protocol = 33; },
       "presentation"},
      {"backend changed", &testing::webManifest,
       [&](Manifest& m) { at(m, "bin/zorv-runtime").sha256 = testing::digest('e'); }, "full-release"},
      {"control contract changed", &testing::webManifest,
       [](Manifest& m) { m.controlContractId = testing::digest('e'); }, "full-release"},
      {"platform changed", &testing::webManifest, [](Manifest& m) { m.platform = "linux-arm64"; },
       "full-release"},
  };
  for (const Case& c : cases) {
    Manifest previous = c.base();
    Manifest next = previous;
    c.edit(next);
    testing::seal(next);
    Result<Change> change = Classify(previous, next);
    ASSERT_TRUE(change.has_value()) << c.name << ": " << change.error().text();
    EXPECT_EQ(*change, c.want) << c.name;
  }
  // Both manifests are checked against previous's scope, so a next with another profile fails
  // before any comparison.
  Manifest previous = testing::webManifest();
  Manifest next = previous;
  next.identity.profileId = "line.B";
  testing::seal(next);
  EXPECT_EQ(Classify(previous, next).error().text(), "compiled presentation identity/version mismatch");
  // A stale presentationId on previous fails, which shows the previous manifest is validated too.
  Manifest broken = previous;
  broken.presentationId = testing::digest('0');
  EXPECT_EQ(Classify(broken, previous).error().text(),
            "compiled engine/presentation content identity mismatch");
}

}  // namespace
}  // namespace zorv::presentation
