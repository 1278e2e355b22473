/*
 * Loads libzip on first use and wraps it to read zip archives. open hands libzip a duplicate of
 * the caller's descriptor, rewound to the start. member reads one central-directory entry and
 * turns its creator system and external attributes into an st_mode. openMember wraps a libzip file
 * handle in a ZipMemberReader that streams the decompressed bytes. Each State owns its libzip
 * handle and releases it on destruction, and a member handle comes from the archive's, so the
 * archive must outlive its readers. zipError maps libzip codes to three sentinel errors or a
 * system error.
 */
#include "base/archive/zip.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <utility>

#include "base/shared_library.hpp"

namespace zorv::archive {

namespace {

// libzip is loaded when the first zip archive is opened: only the commands
// that read one need it.
// clang-format off
#define ZORV_ZIP_FUNCTIONS(X) \
  X(zip_fdopen) \
  X(zip_discard) \
  X(zip_get_num_entries) \
  X(zip_stat_init) \
  X(zip_stat_index) \
  X(zip_file_get_external_attributes) \
  X(zip_fopen_index) \
  X(zip_fread) \
  X(zip_fclose) \
  X(zip_get_error) \
  X(zip_file_get_error) \
  X(zip_error_code_zip) \
  X(zip_error_code_system) \
  X(zip_error_system_type)
// clang-format on

struct Library {
// One function-pointer member per listed libzip function, typed from that function's own
// declaration and null until bound.
#define ZORV_ZIP_MEMBER(name) decltype(&::name) name = nullptr;
  ZORV_ZIP_FUNCTIONS(ZORV_ZIP_MEMBER)
#undef ZORV_ZIP_MEMBER
};

Status bindAll(const SharedLibrary& lib, Library& table) {
// ZORV_TRY returns the first symbol that fails to bind as the error, and the symbols after it stay
// null.
#define ZORV_ZIP_BIND(name) ZORV_TRY(lib.bind(#name, table.name));
  ZORV_ZIP_FUNCTIONS(ZORV_ZIP_BIND)
#undef ZORV_ZIP_BIND
  return ok();
}

Result<const Library*> loadLibrary() { return boundOnce<Library>(ZORV_LIBZIP_SONAME, bindAll); }

// Every archive and member handle comes from a loaded table.
const Library& libzip() { return **loadLibrary(); }

}  // namespace

namespace {

// Creator systems whose external attributes carry a Unix mode, and those
// that carry only the DOS attribute byte.
constexpr zip_uint8_t kCreatorUnix = 3;
constexpr zip_uint8_t kCreatorMacOS = 19;
constexpr zip_uint8_t kCreatorFat = 0;
constexpr zip_uint8_t kCreatorNtfs = 11;
constexpr zip_uint8_t kCreatorVfat = 14;
constexpr zip_uint32_t kDosDirectory = 0x10;
constexpr zip_uint32_t kDosReadOnly = 0x01;

// libzip's code as one of our texts. System failures keep their number so
// that a caller sees "read <archive>: <text>" rather than a format refusal.
Error zipError(int code, int sysErr, std::string_view op, const std::string& name) {
  // Checksum and algorithm failures get their own sentinels, and encryption is counted as an
  // algorithm failure. Any code not listed is treated as a format error.
  switch (code) {
    case ZIP_ER_CRC:
      return ErrZipChecksum();
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return ErrZipAlgorithm();
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_OPEN:
      // An I/O code is reported as a system error only when an errno came with it. Without one it
      // is a format refusal.
      if (sysErr != 0) return Error::sys(sysErr, op, name);
      return ErrZipFormat();
    case ZIP_ER_MEMORY:
      // libzip's allocation failure is reported as the system's ENOMEM.
      return Error::sys(ENOMEM, op, name);
    default:
      return ErrZipFormat();
  }
}

Error zipError(zip_error_t* e, std::string_view op, const std::string& name) {
  // Only a ZIP_ET_SYS error carries an errno. Errors of other types carry codes of another kind,
  // so 0 is passed instead.
  int sysErr = libzip().zip_error_system_type(e) == ZIP_ET_SYS ? libzip().zip_error_code_system(e) : 0;
  return zipError(libzip().zip_error_code_zip(e), sysErr, op, name);
}

}  // namespace

const Error& ErrZipFormat() {
  // A function-local static built on first call, so every caller gets the same object to compare
  // against.
  static const Error e = Error::sentinel("zip: not a valid zip file");
  return e;
}

const Error& ErrZipChecksum() {
  static const Error e = Error::sentinel("zip: checksum error");
  return e;
}

const Error& ErrZipAlgorithm() {
  static const Error e = Error::sentinel("zip: unsupported compression algorithm");
  return e;
}

struct ZipArchive::State {
  zip_t* za = nullptr;
  std::string name;
  ~State() {
    // zip_discard closes the archive without writing anything back, which also closes the
    // duplicate descriptor libzip took.
    if (za != nullptr) libzip().zip_discard(za);
  }
};

struct ZipMemberReader::State {
  zip_file_t* file = nullptr;
  std::string name;
  bool ended = false;
  ~State() {
    if (file != nullptr) libzip().zip_fclose(file);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(int fd, std::string name) {
  // libzip keeps the descriptor it is given only when the open succeeds, and
  // a duplicate shares the caller's offset: rewind it for the reader.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(Error::sys(errno, "dup", name));
  // The duplicate shares its file offset with fd, so this rewind also moves the caller's offset.
  if (::lseek(dup, 0, SEEK_SET) < 0) {
    int e = errno;
    ::close(dup);
    return fail(Error::sys(e, "seek", name));
  }
  ZORV_TRY(loadLibrary());
  int code = 0;
  // Flags 0: a consistency check would refuse a repeated name, which the
  // caller must see and judge itself.
  zip_t* za = libzip().zip_fdopen(dup, 0, &code);
  if (za == nullptr) {
    // errno is saved before close can overwrite it. It is passed on only for read and seek codes,
    // the ones where libzip's failure came from the system.
    int e = errno;
    ::close(dup);
    return fail(zipError(code, code == ZIP_ER_READ || code == ZIP_ER_SEEK ? e : 0, "read", name));
  }
  auto s = std::make_unique<State>();
  s->za = za;
  s->name = std::move(name);
  return ZipArchive(std::move(s));
}

std::uint64_t ZipArchive::size() const {
  zip_int64_t n = libzip().zip_get_num_entries(s_->za, 0);
  // A negative count, which is libzip's error return, is shown as an empty archive.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipMember> ZipArchive::member(std::uint64_t index) const {
  zip_stat_t st;
  libzip().zip_stat_init(&st);
  // ZIP_FL_ENC_RAW keeps the name as stored, with no conversion. An entry whose name or size
  // libzip could not supply counts as a read failure.
  if (libzip().zip_stat_index(s_->za, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
      (st.valid & ZIP_STAT_SIZE) == 0) {
    return fail(zipError(libzip().zip_get_error(s_->za), "read", s_->name));
  }
  zip_uint8_t creator = 0;
  zip_uint32_t attributes = 0;
  if (libzip().zip_file_get_external_attributes(s_->za, index, 0, &creator, &attributes) != 0)
    return fail(zipError(libzip().zip_get_error(s_->za), "read", s_->name));

  ZipMember m;
  m.name = st.name;
  m.size = st.size;
  if (creator == kCreatorUnix || creator == kCreatorMacOS) {
    // The Unix mode sits in the high 16 bits, so attributes of 0100755 << 16 give 0100755.
    m.mode = static_cast<mode_t>(attributes >> 16);
  } else if (creator == kCreatorFat || creator == kCreatorNtfs || creator == kCreatorVfat) {
    // Only the DOS byte counts here. For example, 0x11 gives S_IFDIR | 0777, and the read-only bit
    // then clears 0222, leaving 040555. Other creators leave mode 0.
    m.mode = (attributes & kDosDirectory) != 0 ? (S_IFDIR | 0777) : 0666;
    if ((attributes & kDosReadOnly) != 0) m.mode &= ~static_cast<mode_t>(0222);
  }
  // A trailing slash forces the directory type and keeps the permission bits, so "s/" with 0100644
  // becomes 040644.
  if (!m.name.empty() && m.name.back() == '/') m.mode = S_IFDIR | (m.mode & 07777);
  return m;
}

Result<std::unique_ptr<ZipMemberReader>> ZipArchive::openMember(std::uint64_t index) const {
  zip_stat_t st;
  libzip().zip_stat_init(&st);
  if (libzip().zip_stat_index(s_->za, index, ZIP_FL_ENC_RAW, &st) != 0)
    return fail(zipError(libzip().zip_get_error(s_->za), "read", s_->name));
  // Encrypted members are refused before opening, since the open passes no password.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE)
    return fail(ErrZipAlgorithm());
  zip_file_t* f = libzip().zip_fopen_index(s_->za, index, 0);
  if (f == nullptr) return fail(zipError(libzip().zip_get_error(s_->za), "read", s_->name));
  auto s = std::make_unique<ZipMemberReader::State>();
  s->file = f;
  // The archive's name is copied so that the reader's errors can name it after the archive is
  // gone.
  s->name = s_->name;
  return std::unique_ptr<ZipMemberReader>(new ZipMemberReader(std::move(s)));
}

ZipMemberReader::ZipMemberReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipMemberReader::~ZipMemberReader() = default;

Result<std::size_t> ZipMemberReader::read(std::span<std::uint8_t> buf) {
  // An empty buffer returns 0 without calling libzip, and once the end was seen every later read
  // returns 0.
  if (buf.empty() || s_->ended) return std::size_t{0};
  zip_int64_t n = libzip().zip_fread(s_->file, buf.data(), buf.size());
  if (n < 0) return fail(zipError(libzip().zip_file_get_error(s_->file), "read", s_->name));
  // zip_fread returns 0 only after the whole member was read, and a checksum failure is reported
  // before that as a negative count.
  if (n == 0) s_->ended = true;
  return static_cast<std::size_t>(n);
}

}  // namespace zorv::archive
