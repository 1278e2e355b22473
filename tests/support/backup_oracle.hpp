#pragma once

// Test-only: the encrypted backup container and the tar inside it as an
// independent implementation reads and writes them: Debian's python3 with
// the cryptography package's AES-GCM, hashlib's scrypt and tarfile. Tests
// open what our code sealed, and edit and seal archives again to feed our
// verification what another writer would.

#include <functional>
#include <string>
#include <vector>

#include "tests/support/archive_tools.hpp"

namespace zorv::testing {

// The plaintext of a container; the test fails when it does not open.
std::string oracleOpen(const std::string& sealed, const std::string& passphrase);
// A new container of the plaintext (fresh salt, 65,536-byte frames).
std::string oracleSeal(const std::string& plain, const std::string& passphrase);

// The entries of a tar stream (plain or gzip-compressed) as tarfile reads
// them, in order.
std::vector<TarEntry> tarMembers(const std::string& tar);

// Opens a sealed archive, lets `edit` change its entries (their content,
// names, order, types), writes them again in `format` with tarfile and seals
// the result under `passphrase`.
std::string reseal(const std::string& sealed, const std::string& passphrase, TarFormat format,
                   const std::function<void(std::vector<TarEntry>&)>& edit);

}  // namespace zorv::testing
