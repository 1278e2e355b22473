/*
 * Exercises the encrypted backup container end to end. seal builds a container through
 * EncryptWriter using uneven writes. split cuts a container into its 34-byte header and its
 * length-prefixed frames, so tests can reorder or drop frames. open feeds the bytes to
 * DecryptToFileLimit inside a fresh TempDir. The tests check exact container sizes, that each kind
 * of damage is refused with a specific message and leaves no ".validated-backup-" file, that a
 * writer's SealedKey skips derivation only for its own header and passphrase, how cancellation
 * surfaces, and agreement with the independent oracle implementation.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/archive/tar.hpp"
#include "base/archive/tar_writer.hpp"
#include "base/encoding/encoding.hpp"
#include "core/database/container.hpp"
#include "core/database/test_support.hpp"
#include "tests/support/backup_oracle.hpp"

namespace zorv::database {
namespace {

const std::string kPass = "correct horse battery staple";

// Deterministic bytes, so the same n always yields the same plaintext to compare against; byte 1
// is 131 and byte 2 is 262 & 0xff = 6.
std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The container of plain; its writer's key goes to key when asked for.
std::string seal(std::string_view plain, std::string_view pass = kPass,
                 std::optional<SealedKey>* key = nullptr) {
  io::StringWriter sink;
  auto w = EncryptWriter(sink, pass);
  EXPECT_TRUE(w) << w.error().text();
  // Uneven writes exercise the buffering across frame boundaries.
  std::size_t off = 0;
  // Steps grow 1, 4, 13, 40, 121, … 29524, 88573, so writes cross the 65,536-byte frame boundary
  // at irregular offsets; the last write is clipped to what remains.
  for (std::size_t step = 1; off < plain.size(); step = step * 3 + 1) {
    std::size_t n = std::min(step, plain.size() - off);
    auto [taken, st] = (*w)->write(encoding::bytesOf(plain.substr(off, n)));
    EXPECT_TRUE(st);
    EXPECT_EQ(taken, n);
    off += n;
  }
  EXPECT_TRUE((*w)->close());
  // takeKey is meant for a closed writer, so it comes after close.
  if (key != nullptr) key->emplace((*w)->takeKey());
  return sink.out;
}

// Reads until a zero-byte read; a read error is recorded as a test failure and ends the loop with
// whatever was read.
std::string readAllFile(const fs::File& f) {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = f.read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Finds decryption's temporary files by their prefix; every failure case requires this list to be
// empty.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".validated-backup-")) out.push_back(e.path());
  }
  return out;
}

// The default limit of 2 GiB is the same one DecryptToFile uses.
Result<fs::File> open(std::string_view container, const TempDir& dir,
                      std::int64_t limit = std::int64_t{2} << 30, std::string_view pass = kPass,
                      SealedKey* sealedWith = nullptr) {
  io::BytesReader r(container);
  return DecryptToFileLimit(r, pass, dir.path(), limit, sealedWith);
}

TEST(Container, RoundTripAndFrameLayout) {
  struct Case {
    std::size_t size;
    std::size_t containerSize;
  };
  // Sizes follow the layout: 34 header bytes, then per frame a 4-byte length and the ciphertext
  // plus a 16-byte tag, then a 20-byte empty final frame. So 0 bytes gives 34 + 20 = 54, and
  // 65,537 bytes needs a full frame of 65,552 bytes plus a 1-byte frame of 17.
  std::vector<Case> cases = {
      {0, 54},
      {1, 34 + 4 + 17 + 20},
      {65536, 34 + 4 + 65552 + 20},
      {65537, 34 + 4 + 65552 + 4 + 17 + 20},
      {200000, 34 + 3 * (4 + 65552) + 4 + (200000 - 3 * 65536) + 16 + 20},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string plain = payload(c.size);
    std::string sealed = seal(plain);
    EXPECT_EQ(sealed.size(), c.containerSize) << c.size;
    EXPECT_EQ(sealed.substr(0, 18), "ZORV-SQL-BACKUP-1\n");
    // The limit is the exact plaintext size, raised to 1 for the empty case because a zero limit
    // is refused.
    auto f = open(sealed, dir, static_cast<std::int64_t>(std::max<std::size_t>(c.size, 1)));
    ASSERT_TRUE(f) << f.error().text();
    auto info = f->stat();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->perm(), 0600u);
    EXPECT_TRUE(f->name().starts_with(dir.path() + "/.validated-backup-"));
    EXPECT_EQ(readAllFile(*f), plain) << c.size;
  }
}

TEST(Container, EveryContainerHasItsOwnSaltAndKey) {
  std::string plain = payload(1000);
  std::string a = seal(plain);
  std::string b = seal(plain);
  ASSERT_EQ(a.size(), b.size());
  int same = 0;
  // Comparison starts after the 18-byte magic, where the salts and so all ciphertext differ. For
  // this 1,074-byte container, chance agreement averages about 4 of 1,056 bytes, well under 20.
  for (std::size_t i = 18; i < a.size(); ++i) same += a[i] == b[i] ? 1 : 0;
  EXPECT_LT(same, 20);  // chance agreement only
}

// A container with its frames split out, to rearrange them.
struct Frames {
  std::string header;
  std::vector<std::string> frames;  // each with its length prefix
  std::string join() const {
    std::string s = header;
    for (const auto& f : frames) s += f;
    return s;
  }
};

Frames split(const std::string& c) {
  Frames out{c.substr(0, 34), {}};
  std::size_t i = 34;
  while (i < c.size()) {
    auto b = [&](std::size_t k) { return static_cast<std::size_t>(static_cast<unsigned char>(c[i + k])); };
    // Each prefix is a 4-byte big-endian count of the bytes that follow it, tag included; the
    // slice kept for the frame covers prefix and body.
    std::size_t l = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    out.frames.push_back(c.substr(i, 4 + l));
    i += 4 + l;
  }
  return out;
}

TEST(Container, DamagedContainersAreRefusedAndLeaveNoFile) {
  std::string plain = payload(3 * 65536 + 10);
  std::optional<SealedKey> key;
  std::string good = seal(plain, kPass, &key);
  ASSERT_TRUE(key);
  Frames f = split(good);
  // 196,618 bytes make three full frames, one 10-byte frame and the empty final frame.
  ASSERT_EQ(f.frames.size(), 5u);
  auto swapped = f;
  std::swap(swapped.frames[0], swapped.frames[1]);
  auto noFinal = f;
  noFinal.frames.pop_back();
  auto replayed = f;
  // The 10-byte frame was sealed as index 3 and is now read as index 4, so it fails authentication
  // instead of standing in for the final frame.
  replayed.frames.back() = f.frames[3];
  std::string badMagic = good;
  badMagic[3] = 'X';
  std::string badSalt = good;
  badSalt[20] ^= 1;
  std::string flipped = good;
  flipped[34 + 4 + 100] ^= 1;
  // A length of 15 is below the 16-byte tag alone. The next line's 0x00010011 is 65,553, one above
  // the largest frame of 65,552 bytes.
  std::string badLength = good.substr(0, 34) + std::string("\x00\x00\x00\x0f", 4) + good.substr(38);
  std::string tooLong = good.substr(0, 34) + std::string("\x00\x01\x00\x11", 4) + good.substr(38);

  struct Case {
    std::string name;
    std::string container;
    std::int64_t limit;
    std::string pass;
    std::string want;
  };
  const std::int64_t all = static_cast<std::int64_t>(plain.size());
  std::vector<Case> cases = {
      {"swapped frames", swapped.join(), all, kPass,
       "backup authentication failed: wrong passphrase or altered backup"},
      {"replayed frame as final", replayed.join(), all, kPass,
       "backup authentication failed: wrong passphrase or altered backup"},
      {"flipped ciphertext bit", flipped, all, kPass,
       "backup authentication failed: wrong passphrase or altered backup"},
      {"altered salt", badSalt, all, kPass,
       "backup authentication failed: wrong passphrase or altered backup"},
      {"wrong passphrase", good, all, "another passphrase!",
       "backup authentication failed: wrong passphrase or altered backup"},
      {"cut at a frame boundary", noFinal.join(), all, kPass, "encrypted backup truncated"},
      {"cut inside a length", good.substr(0, 34 + 2), all, kPass, "encrypted backup truncated"},
      {"trailing byte", good + "x", all, kPass, "trailing encrypted backup content"},
      {"over the limit", good, all - 1, kPass, "backup exceeds explicit plaintext limit"},
      {"magic", badMagic, all, kPass, "unsupported encrypted database backup"},
      {"short frame length", badLength, all, kPass, "invalid encrypted backup frame"},
      {"long frame length", tooLong, all, kPass, "invalid encrypted backup frame"},
      {"empty input", "", all, kPass, "EOF"},
      {"cut in the header", good.substr(0, 20), all, kPass, "unexpected EOF"},
      {"cut in sealed data", good.substr(0, 34 + 4 + 10), all, kPass, "unexpected EOF"},
      {"cut right after a length", good.substr(0, 34 + 4), all, kPass, "EOF"},
      {"limit zero", good, 0, kPass, "explicit encrypted backup limit must be within 1 byte..64 GiB"},
      {"limit above 64 GiB", good, (std::int64_t{64} << 30) + 1, kPass,
       "explicit encrypted backup limit must be within 1 byte..64 GiB"},
      {"short passphrase", good, all, std::string(15, 'p'), "backup passphrase must contain 16..4096 bytes"},
      {"long passphrase", good, all, std::string(4097, 'p'), "backup passphrase must contain 16..4096 bytes"},
  };
  // The writer's key, offered to the reader, changes none of the verdicts.
  for (SealedKey* offered : {static_cast<SealedKey*>(nullptr), &*key}) {
    // Every case runs twice, once deriving and once with the writer's key, and each run must give
    // the same message and leave no file.
    for (const auto& c : cases) {
      SCOPED_TRACE(offered != nullptr ? "with the sealed key" : "deriving");
      TempDir dir;
      auto out = open(c.container, dir, c.limit, c.pass, offered);
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().text(), c.want) << c.name;
      EXPECT_TRUE(leftovers(dir.path()).empty()) << c.name;
    }
  }
  TempDir dir;
  // One byte below this limit was refused above, so a limit equal to the plaintext size is
  // accepted.
  EXPECT_TRUE(open(good, dir, all)) << "a limit of exactly the payload size";
}

// The key is derived once per container: the reader takes the writer's key
// only for the header and passphrase it was sealed with, and derives again
// for anything else; either way every frame is authenticated.
TEST(Container, TheWritersKeyServesOnlyItsOwnContainer) {
  const std::string plain = payload(2 * 65536 + 3);
  // The derivation counter is process-wide, so the test compares differences, not absolute values.
  const std::uint64_t beforeSealing = detail::backupKeyDerivations();
  std::optional<SealedKey> key;
  const std::string good = seal(plain, kPass, &key);
  ASSERT_TRUE(key);
  EXPECT_EQ(detail::backupKeyDerivations() - beforeSealing, 1u);
  std::string badSalt = good;
  badSalt[20] ^= 1;
  std::string flipped = good;
  flipped[34 + 4 + 70000] ^= 1;
  const std::string refused = "backup authentication failed: wrong passphrase or altered backup";
  struct Case {
    std::string name;
    std::string container;
    std::string pass;
    std::string want;  // "" for the plaintext
    std::uint64_t derivations;
  };
  // A flipped frame in the key's own container needs no derivation and is still refused, so the
  // key replaces only derivation, not authentication. An altered salt, another container's salt or
  // another passphrase no longer match the key, so one derivation is counted.
  const std::vector<Case> cases = {
      {"its own container", good, kPass, "", 0},
      {"its own container with a flipped frame", flipped, kPass, refused, 0},
      {"its own container with an altered salt", badSalt, kPass, refused, 1},
      {"another container of the same passphrase", seal(plain), kPass, "", 1},
      {"another passphrase", good, "another passphrase!", refused, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::uint64_t before = detail::backupKeyDerivations();
    auto out = open(c.container, dir, std::int64_t{2} << 30, c.pass, &*key);
    EXPECT_EQ(detail::backupKeyDerivations() - before, c.derivations);
    if (c.want.empty()) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(readAllFile(*out), plain);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.want);
      EXPECT_TRUE(leftovers(dir.path()).empty());
    }
  }
}

TEST(Container, PassphraseLengthCountsBytes) {
  io::StringWriter sink;
  // The eight "é" are two UTF-8 bytes each, 16 bytes in all, so the bound counts bytes, not
  // characters.
  for (const std::string& pass : {std::string(16, 'p'), std::string(4096, 'p'),
                                  std::string("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")}) {
    EXPECT_TRUE(EncryptWriter(sink, pass)) << pass.size();
  }
  // The accepted writers above already wrote their headers; clearing the sink lets the refused one
  // be shown to write nothing.
  sink.out.clear();
  auto w = EncryptWriter(sink, std::string(15, 'p'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "backup passphrase must contain 16..4096 bytes");
  EXPECT_TRUE(sink.out.empty());
}

// Delivers `good` bytes of the container, then fails as a cancelled
// context reader does.
class CancelledAfter final : public io::Reader {
 public:
  CancelledAfter(std::string data, std::size_t good) : data_(std::move(data)), good_(good) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // Fails with a cancellation wrapped in context; the test expects the decryptor to keep it
    // recognisable as ErrCanceled rather than report truncation.
    if (pos_ >= good_) return fail(ErrCanceled().wrap("reading backup"));
    std::size_t n = std::min(buf.size(), good_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t good_;
  std::size_t pos_ = 0;
};

TEST(Container, CancellationIsReportedAsSuch) {
  std::string good = seal(payload(70000));
  Frames f = split(good);
  // Cuts after the header, after the first frame, after the whole container (so the read checking
  // for trailing content fails), and inside the first frame's data. 70,000 bytes give two data
  // frames plus the final one.
  for (std::size_t cut : {std::size_t{34}, 34 + f.frames[0].size(), good.size(), std::size_t{50}}) {
    TempDir dir;
    CancelledAfter r(good, cut);
    auto out = DecryptToFile(r, kPass, dir.path());
    ASSERT_FALSE(out);
    EXPECT_TRUE(is(out.error(), ErrCanceled())) << cut << ": " << out.error().text();
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
  // Any other read error where a frame should start reads as truncation.
  class Broken final : public io::Reader {
   public:
    explicit Broken(std::string d) : inner_(d), data_(std::move(d)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
      // Serves only the 34 header bytes, at most 34 - served_ per read, then fails with EIO where
      // the first frame's length should begin.
      if (served_ >= 34) return fail(Error::sysBare(EIO));
      auto n = inner_.read(buf.first(std::min<std::size_t>(buf.size(), 34 - served_)));
      if (n) served_ += *n;
      return n;
    }

   private:
    io::BytesReader inner_;
    std::string data_;
    std::size_t served_ = 0;
  };
  TempDir dir;
  Broken r(good);
  auto out = DecryptToFile(r, kPass, dir.path());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "encrypted backup truncated");
}

TEST(Container, IndependentImplementationAgrees) {
  TempDir dir;
  std::string plain = payload(2 * 65536 + 321);
  // Both directions are checked: the oracle opens our container, and we open the oracle's.
  EXPECT_EQ(zorv::testing::oracleOpen(seal(plain), kPass), plain);
  auto f = open(zorv::testing::oracleSeal(plain, kPass), dir, static_cast<std::int64_t>(plain.size()));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(readAllFile(*f), plain);
}

// Our tar in our container, opened, edited and sealed again by the other
// implementation in each tar format: we read back what it wrote.
TEST(Container, IndependentImplementationReseals) {
  // Split into the prefix by us; a PAX or GNU long name by the other.
  const std::string kLongName = "state/data/" + std::string(60, 'p') + "/" + std::string(60, 'n');
  io::StringWriter tarBytes;
  archive::TarWriter tar(tarBytes);
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"manifest.json", "{}"}, {"database.gz", payload(70000)}, {kLongName, "x"}}) {
    ASSERT_TRUE(tar.writeHeader(name, content.size()));
    ASSERT_TRUE(tar.write(encoding::bytesOf(content)));
  }
  ASSERT_TRUE(tar.close());
  const std::string sealed = seal(tarBytes.out);

  using zorv::testing::TarFormat;
  for (TarFormat format : {TarFormat::Ustar, TarFormat::Pax, TarFormat::Gnu}) {
    // The edit checks that our tar wrote mode 0600, replaces database.gz's content with "changed"
    // (7 bytes) and swaps it behind the long-named entry. The order and sizes expected below can
    // therefore only come from the resealed container.
    std::string resealed =
        zorv::testing::reseal(sealed, kPass, format, [](std::vector<zorv::testing::TarEntry>& e) {
          ASSERT_EQ(e.size(), 3u);
          EXPECT_EQ(e[0].mode, 0600);
          e[1].content = "changed";
          std::swap(e[1], e[2]);
        });
    TempDir dir;
    auto f = open(resealed, dir);
    ASSERT_TRUE(f) << f.error().text();
    std::string plain = readAllFile(*f);
    io::BytesReader in(plain);
    archive::TarReader reader(in);
    std::vector<std::string> got;
    while (auto h = reader.next()) {
      auto content = io::readAll(reader, 1 << 20);
      ASSERT_TRUE(content);
      got.push_back(h->name + "=" + std::to_string(content->size()));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"manifest.json=2", kLongName + "=1", "database.gz=7"}))
        << static_cast<int>(format);
  }
}

}  // namespace
}  // namespace zorv::database
