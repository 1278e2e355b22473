#include "base/crypto/hash_pipeline.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/io/reader.hpp"

namespace zorv::crypto {

namespace {

// A chunk small enough to stay in the reading core's cache until it is
// hashed, large enough that handing it over costs little beside its hash.
constexpr std::size_t kChunk = 64 << 10;
// Chunks read ahead of the hash; the buffers of digest() hold as many.
constexpr std::size_t kInFlight = 4;

}  // namespace

struct Sha256Pipeline::Shared {
  std::mutex mu;
  std::condition_variable work;  // a chunk was handed over, or stop
  std::condition_variable room;  // a chunk was hashed
  std::array<std::span<const std::uint8_t>, kInFlight> chunks{};
  std::uint64_t handed = 0;
  std::uint64_t hashed = 0;
  bool stop = false;
  // The hashing thread's while a chunk is handed over and not yet hashed;
  // the caller's once every chunk is.
  Sha256 hash;
  // digest()'s buffers, made on its first call: fill() needs none.
  std::unique_ptr<std::uint8_t[]> ring;

  // The next chunk may be read once at most kInFlight - 1 are unhashed: in
  // the ring, its buffer is then free.
  void waitForRoom() {
    std::unique_lock lock(mu);
    room.wait(lock, [this] { return handed - hashed < kInFlight; });
  }
  void hand(std::span<const std::uint8_t> chunk) {
    {
      std::lock_guard lock(mu);
      chunks[handed % kInFlight] = chunk;
      ++handed;
    }
    work.notify_one();
  }
  void drain() {
    std::unique_lock lock(mu);
    room.wait(lock, [this] { return hashed == handed; });
  }

  // `next(k)` reads chunk k: its bytes, empty at the end of input, or the
  // read's error.
  template <typename Next>
  Result<ReaderDigest> run(Next next) {
    ReaderDigest out;
    for (std::uint64_t k = 0;; ++k) {
      waitForRoom();
      Result<std::span<const std::uint8_t>> chunk = next(k);
      if (!chunk) {
        // The caller's buffer must not be hashed after we return.
        drain();
        (void)hash.finish();
        return fail(chunk.error());
      }
      if (chunk->empty()) break;
      out.size += chunk->size();
      hand(*chunk);
    }
    drain();
    out.digest = hash.finish();
    return out;
  }
};

Sha256Pipeline::Sha256Pipeline() : s_(std::make_unique<Shared>()) {}

Sha256Pipeline::~Sha256Pipeline() {
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
  }
  s_->work.notify_one();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<Sha256Pipeline>> Sha256Pipeline::start(const ThreadStart& start) {
  std::unique_ptr<Sha256Pipeline> p(new Sha256Pipeline());
  try {
    std::function<void()> body = [raw = p.get()] { raw->hashLoop(); };
    p->thread_ = start ? start(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(Error::sysBare(e.code().value()));
  } catch (const std::exception& e) {
    return fail(Error::msg(e.what()));
  }
  return p;
}

void Sha256Pipeline::hashLoop() {
  Shared& s = *s_;
  for (;;) {
    std::span<const std::uint8_t> chunk;
    {
      std::unique_lock lock(s.mu);
      s.work.wait(lock, [&s] { return s.stop || s.hashed < s.handed; });
      if (s.hashed == s.handed) return;
      chunk = s.chunks[s.hashed % kInFlight];
    }
    s.hash.update(chunk);
    {
      std::lock_guard lock(s.mu);
      ++s.hashed;
    }
    s.room.notify_one();
  }
}

Result<ReaderDigest> Sha256Pipeline::digest(io::Reader& r) {
  if (!s_->ring) s_->ring = std::make_unique_for_overwrite<std::uint8_t[]>(kInFlight * kChunk);
  std::uint8_t* ring = s_->ring.get();
  return s_->run([&r, ring](std::uint64_t k) -> Result<std::span<const std::uint8_t>> {
    std::span<std::uint8_t> slot(ring + (k % kInFlight) * kChunk, kChunk);
    const std::size_t n = ZORV_TRY(r.read(slot));
    return slot.first(n);
  });
}

Result<Sha256Digest> Sha256Pipeline::fill(io::Reader& r, std::span<std::uint8_t> into) {
  ReaderDigest d = ZORV_TRY(s_->run([&r, into](std::uint64_t k) -> Result<std::span<const std::uint8_t>> {
    const std::uint64_t at = k * kChunk;
    if (at >= into.size()) return std::span<const std::uint8_t>();
    std::span<std::uint8_t> chunk = into.subspan(at, std::min<std::uint64_t>(kChunk, into.size() - at));
    ZORV_TRY(io::readFull(r, chunk));
    return chunk;
  }));
  return d.digest;
}

}  // namespace zorv::crypto
