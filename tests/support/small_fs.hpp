#pragma once

// Test-only: a small file system of its own (tmpfs) mounted on an existing
// directory for the life of the value, so that a test can fill it in a few
// milliseconds; and the helpers that fill it.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/fd.hpp"

namespace zorv::testing {

class SmallFileSystem {
 public:
  // Mounts a tmpfs of `mebibytes` on dir, owned by root with mode 0700;
  // mounted() tells whether that was possible here.
  SmallFileSystem(std::string dir, int mebibytes) : dir_(std::move(dir)) {
    const std::string options = "size=" + std::to_string(mebibytes) + "m,mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    // Detached, so that a descriptor a failed test left open cannot keep it.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& why() const { return why_; }
  [[nodiscard]] std::uint64_t available() const {
    struct statfs sf {};
    if (::statfs(dir_.c_str(), &sf) != 0) return 0;
    return static_cast<std::uint64_t>(sf.f_bavail) * static_cast<std::uint64_t>(sf.f_bsize);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// Writes through fd, a page at a time, until the file system is full; the
// bytes written.
inline std::uint64_t fillThrough(int fd) {
  const std::string page(4096, 'f');
  std::uint64_t written = 0;
  for (;;) {
    ssize_t n = ::write(fd, page.data(), page.size());
    if (n <= 0) return written;
    written += static_cast<std::uint64_t>(n);
  }
}

// Creates path and fills the file system with it.
inline std::uint64_t fillWithFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return fd.valid() ? fillThrough(fd.get()) : 0;
}

}  // namespace zorv::testing
