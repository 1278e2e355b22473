#include "base/process/resident.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace zorv::process {

namespace {

// The executable's own code segments: loaded, executable and never written,
// so that the file holds every byte of them and dropping a page loses
// nothing.
int releaseCode(dl_phdr_info* info, std::size_t, void* released) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || (ph.p_flags & PF_W) != 0) continue;
    const std::uintptr_t begin = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    auto* at = reinterpret_cast<void*>(begin);
    if (::madvise(at, end - begin, MADV_RANDOM) == 0 && ::madvise(at, end - begin, MADV_DONTNEED) == 0) {
      *static_cast<std::size_t*>(released) += end - begin;
    }
  }
  // The first object listed is the executable itself.
  return 1;
}

}  // namespace

std::size_t releaseStartupCode() {
  std::size_t released = 0;
  ::dl_iterate_phdr(releaseCode, &released);
  return released;
}

}  // namespace zorv::process
