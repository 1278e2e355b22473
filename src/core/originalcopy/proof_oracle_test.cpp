/*
 * Cross-checks three values against a separate Python script that rebuilds the compact JSON and
 * the MACs by hand: the transfer digest, the saved-copy proof over a written file and the
 * recovery-key proof. The script's placeholders are filled with the values the C++ side uses, and
 * its three printed hex values are compared with TransferDigest, VerifyFile and ProveRecoveryKey.
 * The inputs are chosen to exercise escaping, key sorting by bytes and times written with
 * different offsets.
 */
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/crypto/python_oracle_test_util.hpp"
#include "base/encoding/encoding.hpp"
#include "core/originalcopy/copy.hpp"
#include "core/originalcopy/key.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/original_copy_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::originalcopy {
namespace {

// An independent compact encoder by the house rules (declared order, map keys
// sorted by their bytes, "<", ">", "&", U+2028 and U+2029 escaped, \n and \t
// short, other control characters as \u00xx in lower-case hex), with the
// conversion tool's labels, computes the three values.
const char* kOracle = R"PY(
import hashlib, hmac, sys
def s(t):
    out = '"'
    for ch in t:
        o = ord(ch)
        if ch == '"': out += '\\"'
        elif ch == '\\': out += '\\\\'
        elif ch == '\n': out += '\\n'
        elif ch == '\t': out += '\\t'
        elif ch == '\r': out += '\\r'
        elif ch == '\b': out += '\\b'
        elif ch == '\f': out += '\\f'
        elif o < 0x20 or ch in '<>&' or o in (0x2028, 0x2029): out += '\\u%04x' % o
        else: out += ch
    return out + '"'
def enc(v):
    if isinstance(v, list):
        return '{' + ','.join(s(k) + ':' + enc(x) for k, x in v) + '}'
    if isinstance(v, dict):
        return '{' + ','.join(s(k) + ':' + enc(v[k]) for k in sorted(v, key=lambda k: k.encode())) + '}'
    if isinstance(v, int): return str(v)
    return s(v)
KEYS = {KEYS}
ref = [('formatVersion', 1), ('projectId', 'plant'), ('profileId', 'line'),
       ('id', '6ba7b810-9dad-11d1-80b4-00c04fd430c8'), ('buildId', 'legacy-4.2'),
       ('protocolVersion', 'v<&>\u00e9\t\x1f'), ('bytes', {BYTES}), ('sha256', '{SHA}')]
meta = [('formatVersion', 1), ('projectId', 'plant'), ('profileId', 'line'),
        ('captureId', '0f8fad5b-d9cb-469f-a165-70867728950e'), ('reference', ref),
        ('trustedKeys', KEYS), ('challenge', '{CHALLENGE}')]
m = enc(meta).encode()
transfer = hashlib.sha256(m).hexdigest()
body = bytes.fromhex('{FILE}')
copy = hmac.new(bytes.fromhex('{CHALLENGE}'), b'zorv-runtime-original-copy-proof\0' + m + b'\0' + body,
                hashlib.sha256).hexdigest()
chal = [('formatVersion', 1), ('projectId', 'plant'), ('profileId', 'line'),
        ('captureId', '0f8fad5b-d9cb-469f-a165-70867728950e'), ('id', '{KEYID}'),
        ('transferSha256', transfer), ('nonce', '{NONCE}'), ('issuedAt', '2026-12-14T10:00:00.5+01:00'),
        ('expiresAt', '2026-12-14T09:10:00.5Z')]
key = hmac.new(b'{SECRET}', b'zorv-runtime-original-recovery-key-proof\0' + enc(chal).encode(),
               hashlib.sha256).hexdigest()
print('transfer', transfer)
print('copy', copy)
print('key', key)
)PY";

// Replaces each occurrence of name; the search resumes after the inserted value, so a value that
// contains name is not expanded again.
void fill(std::string& text, std::string_view name, std::string_view value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
}

TEST(OriginalCopyProofs, EqualAnIndependentOracle) {
  fs::testing::TestTree tree("/var/lib");
  std::string body;
  // Byte i is (7i + 3) mod 256; since 7 is odd, 5000 bytes cover every byte value, NUL and bytes
  // over 0x7f included.
  for (int i = 0; i < 5000; ++i) body += static_cast<char>((i * 7 + 3) & 0xff);
  // Written owner-only, as the copy opener requires.
  const std::string path = fs::testing::writeFile(tree / "archive", body, 0600);

  Metadata m =
      testing::transfer("0f8fad5b-d9cb-469f-a165-70867728950e", static_cast<std::int64_t>(body.size()),
                        encoding::hexEncode(crypto::sha256(body)));
  m.reference.protocolVersion = "v<&>\u00e9\t\x1f";
  // Sorted by key bytes: "B" before "a".
  m.trustedKeys = {{"a-studio", testing::kEd25519Pem}, {"B-line", testing::kOtherEd25519Pem}};
  m.challenge = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // 10:00:00.5+01:00 is 09:00:00.5Z, so the expiry is ten minutes later, and the clock used below,
  // 09:05Z, is inside the window.
  KeyChallenge c = testing::challengeFor(m, "2026-12-14T10:00:00.5+01:00", "2026-12-14T09:10:00.5Z");
  // Still 64 lower-case hex, but not one digit repeated.
  c.nonce = std::string(63, '7') + "8";
  const std::string secret = "a recovery secret of forty bytes or so..";

  // A Python dict literal; the script sorts its keys by bytes itself, and line breaks are escaped
  // so each text stays one Python string on one line.
  std::string keys = "{";
  for (const auto& [id, text] : m.trustedKeys) {
    std::string escaped = text;
    fill(escaped, "\n", "\\n");
    keys += "'" + id + "': '" + escaped + "', ";
  }
  keys += "}";
  std::string script = kOracle;
  fill(script, "{KEYS}", keys);
  fill(script, "{BYTES}", std::to_string(body.size()));
  fill(script, "{SHA}", m.reference.sha256);
  fill(script, "{CHALLENGE}", m.challenge);
  fill(script, "{FILE}", encoding::hexEncode(encoding::bytesOf(body)));
  fill(script, "{KEYID}", c.id);
  fill(script, "{NONCE}", c.nonce);
  fill(script, "{SECRET}", secret);
  auto oracle = crypto::testing::runPythonOracle(script);
  // Three outputs mean the script ran; otherwise the test stops here instead of comparing empty
  // values.
  ASSERT_EQ(oracle.size(), 3u) << "the python oracle did not run";

  auto transfer = TransferDigest(m);
  ASSERT_TRUE(transfer) << transfer.error().text();
  EXPECT_EQ(*transfer, encoding::hexEncode(oracle["transfer"]));
  // challengeFor copied this digest into the challenge, so the key proof covers the same transfer
  // the script hashed.
  ASSERT_EQ(c.transferSha256, *transfer);
  // The copy proof is HMAC-SHA-256 keyed by the challenge bytes, over the label, the metadata
  // JSON, a NUL and the file.
  auto receipt = VerifyFile(Context::background(), path, m);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->proof, encoding::hexEncode(oracle["copy"]));
  auto key = ProveRecoveryKey(secret, zorv::testing::at("2026-12-14T09:05:00Z"), m, c);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->proof, encoding::hexEncode(oracle["key"]));
}

}  // namespace
}  // namespace zorv::originalcopy
