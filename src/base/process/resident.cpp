#include "base/process/resident.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::process {

namespace {

// Whether the loader wrote into this object's code while relocating it: its
// pages then hold more than the file, and dropping one would lose that.
bool relocatesCode(const dl_phdr_info* info) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
         d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0)) return true;
    }
  }
  return false;
}

// The lowest page of the object's writable segments that lies at or after
// `from`: a read-only segment's last page may be shared with the data after
// it, which the file does not hold as it is now.
std::uintptr_t firstWritablePage(const dl_phdr_info* info, std::uintptr_t from, std::uintptr_t page) {
  std::uintptr_t first = UINTPTR_MAX;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
    const std::uintptr_t begin = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    if (end > from && begin < first) first = std::max(begin, from);
  }
  return first;
}

// The code and read-only data of the executable and of every shared object:
// loaded and never written, so that the file holds every byte of them and
// dropping a page loses nothing. Relocated read-only data (RELRO) lies in a
// writable segment and stays. The kernel's own vDSO is no file's.
int releaseCode(dl_phdr_info* info, std::size_t, void* released) {
  const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (name.starts_with("linux-vdso") || name.starts_with("linux-gate") || relocatesCode(info)) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Read before the header pages that hold them may be given back.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    const std::uintptr_t begin = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    const std::uintptr_t end = std::min((info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1),
                                        firstWritablePage(info, begin, page));
    if (begin < end) ranges.emplace_back(begin, end);
  }
  for (const auto& [begin, end] : ranges) {
    auto* at = reinterpret_cast<void*>(begin);
    if (::madvise(at, end - begin, MADV_RANDOM) == 0 && ::madvise(at, end - begin, MADV_DONTNEED) == 0) {
      *static_cast<std::size_t*>(released) += end - begin;
    }
  }
  // A fault maps back every page around it that the page cache holds, so
  // the little the daemon runs and reads once a second would keep much more
  // of the executable mapped. Its pages that no process maps now leave the
  // page cache, and later faults map back what they read. The shared
  // libraries' pages serve every other process and stay.
  if (name.empty()) {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
  return 0;
}

}  // namespace

std::size_t releaseStartupCode() {
  std::size_t released = 0;
  ::dl_iterate_phdr(releaseCode, &released);
  return released;
}

}  // namespace zorv::process
