#include "base/crypto/hash_pipeline.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <system_error>

#include "base/io/reader.hpp"

namespace zorv::crypto {

namespace {

// A chunk small enough to stay in the reading core's cache until it is
// hashed, large enough that handing it over costs little beside its hash.
constexpr std::size_t kChunk = 64 << 10;
// Chunks read ahead of the hash; the buffers of digest() hold as many. A
// reader that filled them sleeps until half are free again, so that one
// wake-up buys several reads and the hash never waits for it: half the ring
// is about 0.6 ms of hashing, longer than a wake-up takes on a busy machine.
// Its pages are touched only by inputs that reach that far.
constexpr std::uint32_t kInFlight = 32;
constexpr std::uint32_t kRefill = kInFlight / 2;
// About the time of hashing one chunk. A thread that went to sleep costs a
// wake-up that, on a virtual machine, takes as long as hashing a small file:
// the short waits (the hash for the next chunk, the caller for the last
// digest) spin this long before they sleep.
constexpr int kSpins = 4096;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Returns once `a` no longer holds `old`.
void awaitChange(const std::atomic<std::uint32_t>& a, std::uint32_t old) {
  for (int i = 0; i < kSpins; ++i) {
    if (a.load(std::memory_order_acquire) != old) return;
    relax();
  }
  while (a.load(std::memory_order_acquire) == old) a.wait(old, std::memory_order_acquire);
}

}  // namespace

// The counters only grow (modulo 2^32): `handed` by the caller, `hashed` by
// the hashing thread. A chunk's slot is written before `handed` passes it
// and read after, so the counters order every access to the slots.
struct Sha256Pipeline::Shared {
  std::array<std::span<const std::uint8_t>, kInFlight> chunks{};
  std::atomic<std::uint32_t> handed = 0;
  std::atomic<std::uint32_t> hashed = 0;
  std::atomic<bool> stop = false;
  // The hashing thread's while a chunk is handed over and not yet hashed;
  // the caller's once every chunk is.
  Sha256 hash;
  // digest()'s buffers, made on its first call: fill() needs none.
  std::unique_ptr<std::uint8_t[]> ring;

  // The next chunk may be read once at most kInFlight - 1 are unhashed: in
  // the ring, its buffer is then free.
  void waitForRoom() {
    const std::uint32_t mine = handed.load(std::memory_order_relaxed);
    std::uint32_t done = hashed.load(std::memory_order_acquire);
    if (mine - done < kInFlight) return;
    for (; mine - done > kRefill; done = hashed.load(std::memory_order_acquire)) {
      hashed.wait(done, std::memory_order_acquire);
    }
  }
  void hand(std::span<const std::uint8_t> chunk) {
    const std::uint32_t mine = handed.load(std::memory_order_relaxed);
    chunks[mine % kInFlight] = chunk;
    // Sequentially consistent, as the other counter's store: a store left in
    // the store buffer past the load of the waiter count that notify_one
    // makes could skip the wake-up of a thread just going to sleep.
    handed.store(mine + 1, std::memory_order_seq_cst);
    handed.notify_one();
  }
  void drain() {
    const std::uint32_t mine = handed.load(std::memory_order_relaxed);
    for (std::uint32_t done = hashed.load(std::memory_order_acquire); done != mine;
         done = hashed.load(std::memory_order_acquire)) {
      awaitChange(hashed, done);
    }
  }

  // The whole input on the calling thread, through buf: no chunk is in
  // flight, so the hash is the caller's throughout.
  Result<ReaderDigest> alone(io::Reader& r, std::span<std::uint8_t> buf, const ChunkSink& each) {
    ReaderDigest out;
    for (;;) {
      Result<std::size_t> n = r.read(buf);
      Status given = ok();
      if (n && *n > 0) {
        const std::span<const std::uint8_t> chunk(buf.first(*n));
        hash.update(chunk);
        out.size += *n;
        if (each) given = each(chunk);
      }
      if (!n || !given) {
        (void)hash.finish();
        return fail(n ? given.error() : n.error());
      }
      if (*n == 0) break;
    }
    out.digest = hash.finish();
    return out;
  }

  // `next(k)` reads chunk k: its bytes, empty at the end of input, or the
  // read's error; `each` then gets the chunk while it is hashed.
  template <typename Next>
  Result<ReaderDigest> run(Next next, const ChunkSink& each) {
    ReaderDigest out;
    for (std::uint64_t k = 0;; ++k) {
      waitForRoom();
      Result<std::span<const std::uint8_t>> chunk = next(k);
      Status given = ok();
      if (chunk && !chunk->empty()) {
        out.size += chunk->size();
        hand(*chunk);
        if (each) given = each(*chunk);
      }
      if (!chunk || !given) {
        // The caller's buffer must not be hashed after we return.
        drain();
        (void)hash.finish();
        return fail(chunk ? given.error() : chunk.error());
      }
      if (chunk->empty()) break;
    }
    drain();
    out.digest = hash.finish();
    return out;
  }
};

Sha256Pipeline::Sha256Pipeline() : s_(std::make_unique<Shared>()) {}

Sha256Pipeline::~Sha256Pipeline() {
  // Called between inputs: the hashing thread waits for a chunk, and this
  // one wakes it to see the stop.
  s_->stop.store(true, std::memory_order_release);
  s_->handed.fetch_add(1, std::memory_order_release);
  s_->handed.notify_one();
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
  for (std::uint32_t next = 0;; ++next) {
    awaitChange(s.handed, next);
    if (s.stop.load(std::memory_order_acquire)) return;
    s.hash.update(s.chunks[next % kInFlight]);
    s.hashed.store(next + 1, std::memory_order_seq_cst);
    // A stale `handed` is smaller, never larger: no wake-up is lost.
    if (s.handed.load(std::memory_order_seq_cst) - (next + 1) <= kRefill) s.hashed.notify_one();
  }
}

Result<ReaderDigest> Sha256Pipeline::digest(io::Reader& r, const ChunkSink& each,
                                            std::optional<std::uint64_t> expected) {
  if (!s_->ring) s_->ring = std::make_unique_for_overwrite<std::uint8_t[]>(kInFlight * kChunk);
  std::uint8_t* ring = s_->ring.get();
  if (expected && *expected < kHandOverFrom) return s_->alone(r, std::span(ring, kChunk), each);
  return s_->run(
      [&r, ring](std::uint64_t k) -> Result<std::span<const std::uint8_t>> {
        std::span<std::uint8_t> slot(ring + (k % kInFlight) * kChunk, kChunk);
        const std::size_t n = ZORV_TRY(r.read(slot));
        return slot.first(n);
      },
      each);
}

Result<Sha256Digest> Sha256Pipeline::fill(io::Reader& r, std::span<std::uint8_t> into) {
  ReaderDigest d = ZORV_TRY(s_->run(
      [&r, into](std::uint64_t k) -> Result<std::span<const std::uint8_t>> {
        const std::uint64_t at = k * kChunk;
        if (at >= into.size()) return std::span<const std::uint8_t>();
        std::span<std::uint8_t> chunk = into.subspan(at, std::min<std::uint64_t>(kChunk, into.size() - at));
        ZORV_TRY(io::readFull(r, chunk));
        return chunk;
      },
      {}));
  return d.digest;
}

}  // namespace zorv::crypto
