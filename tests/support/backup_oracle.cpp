/*
 * Drives an independent python3 reading of the encrypted backup container and of the tar inside
 * it, so tests can check our output against another implementation. The container functions pass
 * the mode and passphrase as arguments and the bytes on standard input. tarMembers parses the
 * member script's line output back into TarEntry values. reseal chains open, tarMembers, the
 * caller's edit, pythonTar and seal. Every run goes through runTool, so a failing script fails the
 * test.
 */
#include "tests/support/backup_oracle.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"

namespace zorv::testing {

namespace {

// The container in both directions: "open" or "seal", the passphrase as the
// second argument, the input on standard input.
constexpr const char* kContainerScript = R"py(
import hashlib, os, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, passphrase = sys.argv[1], sys.argv[2].encode()
MAGIC = b"ZORV-SQL-BACKUP-1\n"
def key(salt):
    return hashlib.scrypt(passphrase, salt=salt, n=32768, r=8, p=1, maxmem=64*1024*1024, dklen=32)
def nonce(i):
    return b"\0\0\0\0" + struct.pack(">Q", i)
data = sys.stdin.buffer.read()
if mode == "open":
    header = data[:34]
    assert header[:18] == MAGIC
    aead = AESGCM(key(header[18:34]))
    pos, i, out = 34, 0, []
    while True:
        (l,) = struct.unpack(">I", data[pos:pos+4]); pos += 4
        plain = aead.decrypt(nonce(i), data[pos:pos+l], header + nonce(i)); pos += l; i += 1
        if not plain:
            break
        out.append(plain)
    assert pos == len(data)
    sys.stdout.buffer.write(b"".join(out))
else:
    salt = os.urandom(16)
    header = MAGIC + salt
    aead = AESGCM(key(salt))
    chunks = [data[i:i+65536] for i in range(0, len(data), 65536)] + [b""]
    out = [header]
    for i, c in enumerate(chunks):
        sealed = aead.encrypt(nonce(i), c, header + nonce(i))
        out.append(struct.pack(">I", len(sealed)) + sealed)
    sys.stdout.buffer.write(b"".join(out))
)py";

// One line an entry: name, content, type and link name in hex behind an "x"
// (so that none is empty), then the mode in decimal.
constexpr const char* kMembersScript = R"py(
import io, sys, tarfile
with tarfile.open(fileobj=io.BytesIO(sys.stdin.buffer.read()), mode="r:*") as t:
    for m in t.getmembers():
        data = t.extractfile(m).read() if m.isreg() else b""
        name = m.name.encode("utf-8", "surrogateescape")
        link = m.linkname.encode("utf-8", "surrogateescape")
        print("x" + name.hex(), "x" + data.hex(), "x" + m.type.hex(), "x" + link.hex(), m.mode)
)py";

// Drops the leading "x" that keeps empty fields readable as tokens. Bad hex fails the test and
// yields an empty string.
std::string fromHex(const std::string& field) {
  auto bytes = encoding::hexDecode(field.substr(1));
  EXPECT_TRUE(bytes.has_value()) << field;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace

// The script checks the magic, derives the key from the salt stored after it, and decrypts frames
// (a 4-byte big-endian length, then ciphertext), using the frame index as the nonce and header
// plus nonce as associated data. It stops at the first empty plaintext; any byte after that frame
// fails the assertion, so a truncated or padded container fails the test.
std::string oracleOpen(const std::string& sealed, const std::string& passphrase) {
  return runTool("/usr/bin/python3", {"-c", kContainerScript, "open", passphrase}, sealed);
}

// Plaintext is cut into 65,536-byte chunks plus a final empty one, so even an empty input gives
// one frame. A fresh random salt means two seals of the same input differ.
std::string oracleSeal(const std::string& plain, const std::string& passphrase) {
  return runTool("/usr/bin/python3", {"-c", kContainerScript, "seal", passphrase}, plain);
}

std::vector<TarEntry> tarMembers(const std::string& tar) {
  std::vector<TarEntry> out;
  std::istringstream lines(runPython(kMembersScript, tar));
  std::string name, content, type, link;
  int mode = 0;
  // Reads five whitespace-separated fields per line and stops at the first line that does not
  // parse. Because every hex field starts with "x", none is empty, so the fields never shift.
  while (lines >> name >> content >> type >> link >> mode) {
    std::string t = fromHex(type);
    out.push_back({.name = fromHex(name),
                   .content = fromHex(content),
                   .type = t.empty() ? '\0' : t[0],
                   .linkName = fromHex(link),
                   .mode = mode});
  }
  return out;
}

std::string reseal(const std::string& sealed, const std::string& passphrase, TarFormat format,
                   const std::function<void(std::vector<TarEntry>&)>& edit) {
  // The same passphrase opens and seals, while format may differ from the archive's original
  // layout.
  std::vector<TarEntry> entries = tarMembers(oracleOpen(sealed, passphrase));
  edit(entries);
  return oracleSeal(pythonTar(entries, format), passphrase);
}

}  // namespace zorv::testing
