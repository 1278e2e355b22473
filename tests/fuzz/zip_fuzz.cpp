// The zip reader over an archive held in memory: every refusal is one of our
// own texts, never libzip's, and a member read to its end without an error
// gives the same bytes when it is read a second time. The archive's
// descriptor stays the caller's, open. A member whose content is shorter
// than its declared size (libzip ends a deflate stream whose checksum fits
// without comparing the size) is not the reader's to refuse: its caller
// counts what it copied against the declared size.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/archive/zip.hpp"
#include "property.hpp"

namespace zorv::fuzz {
namespace {

// More than any member of the corpus expands to; a member declared larger
// is listed but not read.
constexpr std::uint64_t kContentLimit = 1 << 20;

constexpr std::string_view kName = "fuzz.zip";

bool ours(const Error& err) {
  return is(err, archive::ErrZipFormat()) || is(err, archive::ErrZipChecksum()) ||
         is(err, archive::ErrZipAlgorithm());
}

// A memory file holding the input, its offset left at the end as a caller's
// may be.
int memoryFile(std::string_view content) {
  int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    std::abort();
  return fd;
}

// The member's content, or nothing when a read fails (with one of our texts).
std::optional<std::string> readMember(const archive::ZipArchive& za, std::uint64_t index) {
  auto reader = za.openMember(index);
  if (!reader) {
    ZORV_FUZZ_REQUIRE(ours(reader.error()));
    return std::nullopt;
  }
  auto all = io::readAll(**reader, kContentLimit + 1);
  if (!all) {
    ZORV_FUZZ_REQUIRE(ours(all.error()));
    return std::nullopt;
  }
  return std::string(all->begin(), all->end());
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  std::string_view content = fuzz::text(data, size);
  int fd = fuzz::memoryFile(content);
  auto za = archive::ZipArchive::open(fd, std::string(fuzz::kName));
  if (!za) {
    ZORV_FUZZ_REQUIRE(fuzz::ours(za.error()));
    ::close(fd);
    return 0;
  }
  for (std::uint64_t i = 0; i < za->size(); ++i) {
    auto member = za->member(i);
    if (!member) {
      ZORV_FUZZ_REQUIRE(fuzz::ours(member.error()));
      continue;
    }
    if (member->size > fuzz::kContentLimit) continue;
    auto first = fuzz::readMember(*za, i);
    if (!first) continue;
    auto second = fuzz::readMember(*za, i);
    ZORV_FUZZ_REQUIRE(second == first);
  }
  ZORV_FUZZ_REQUIRE(::close(fd) == 0);
  return 0;
}
