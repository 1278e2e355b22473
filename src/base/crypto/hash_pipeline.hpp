#pragma once

// SHA-256 of input that is read and hashed side by side: the calling thread
// reads the next chunk while the pipeline's own thread hashes the one before,
// so that copying out of the page cache no longer adds to the time of the
// hash. The reader is only ever called on the calling thread, and the
// pipeline's thread only hashes: it has nothing that can fail.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "base/crypto/hash.hpp"
#include "base/error.hpp"

namespace zorv::io {
class Reader;
}

namespace zorv::crypto {

class Sha256Pipeline {
 public:
  // Makes the hashing thread; may throw std::system_error as std::thread does.
  using ThreadStart = std::function<std::thread(std::function<void()>)>;

  // One pipeline serves any number of inputs in turn, so that a long list of
  // small files costs one thread. A thread that cannot be created is an
  // error, never an exception. `start` makes it (std::thread when empty).
  static Result<std::unique_ptr<Sha256Pipeline>> start(const ThreadStart& start = {});
  // Ends and joins the hashing thread.
  ~Sha256Pipeline();
  Sha256Pipeline(const Sha256Pipeline&) = delete;
  Sha256Pipeline& operator=(const Sha256Pipeline&) = delete;

  // An input expected to be shorter than this is read and hashed on the
  // calling thread alone: handing it over and waiting for its digest costs
  // wake-ups of two threads, more than hashing it where it was read.
  static constexpr std::uint64_t kHandOverFrom = 1 << 20;

  // Hashes r to its end through a few fixed buffers of the pipeline's own.
  // `each` (when given) gets every chunk in turn on the calling thread while
  // the chunk is hashed (a copy writes it out); its error ends the digest as
  // a read error does. `expected`, when the caller knows the input's size,
  // only chooses where it is hashed, never how much of it is read.
  using ChunkSink = std::function<Status(std::span<const std::uint8_t>)>;
  Result<ReaderDigest> digest(io::Reader& r, const ChunkSink& each = {},
                              std::optional<std::uint64_t> expected = std::nullopt);
  // Reads exactly into.size() bytes of r into `into`, hashing what is
  // already there while the rest is read. Input that ends first fails as
  // io::readFull does; nothing beyond into.size() is read.
  Result<Sha256Digest> fill(io::Reader& r, std::span<std::uint8_t> into);

  // Whatever the input, a read error is returned unchanged once the chunks
  // already handed over are hashed, and the pipeline is ready for the next.

 private:
  struct Shared;
  Sha256Pipeline();
  void hashLoop();

  std::unique_ptr<Shared> s_;
  std::thread thread_;
};

}  // namespace zorv::crypto
