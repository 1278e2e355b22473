/*
 * Keeps a configuration as a JSON file: its clear fields can be read directly, while the token and
 * credentials are sealed with AES-256-GCM under a machine key file in the same directory. Every
 * file is reached through one directory handle. loadLocked reads and opens the file, and
 * saveLocked seals it and passes the text to replaceConfig. readOrCreateKey makes the key when
 * there is none. The public methods take the store's mutex before calling the *Locked helpers. The
 * label and config id serve as additional data, so the sealed part fails to open under another
 * label or with an edited id.
 */
#include "core/platform/config.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "base/crypto/aead.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/regular.hpp"
#include "base/text/paths.hpp"

namespace zorv::platform {

namespace {

// One text for both a sealed part too short to hold a tag and a failed open.
constexpr std::string_view kAuthFailed = "encrypted config authentication failed";
constexpr std::string_view kTempPrefix = ".zorv-write-";

// Base64 text of the three parts of the seal, stored apart in the file.
struct Secrets {
  std::string nonce;
  std::string tag;
  std::string ciphertext;
};

constexpr auto jsonFields(json::Tag<Secrets>) {
  using namespace json;
  return record<Secrets>("secrets", field("nonce", &Secrets::nonce), field("tag", &Secrets::tag),
                         field("ciphertext", &Secrets::ciphertext));
}

// The file on disk: the clear fields, then the sealed part.
struct ConfigFile {
  Config config;
  Secrets secrets;
};

constexpr auto jsonFields(json::Tag<ConfigFile>) {
  using namespace json;
  return record<ConfigFile>("Config", embed(&ConfigFile::config), field("secrets", &ConfigFile::secrets));
}

// The plaintext that gets sealed. An empty token is left out, and missing credentials decode as no
// value.
struct Sealed {
  std::string token;
  std::optional<std::map<std::string, Credential>> credentials;
};

constexpr auto jsonFields(json::Tag<Sealed>) {
  using namespace json;
  return record<Sealed>("sealed", field("token", &Sealed::token, omitEmpty),
                        field("credentials", &Sealed::credentials));
}

// The label's bytes followed directly by the id's bytes; saving and loading must build them the
// same way.
std::vector<std::uint8_t> additionalData(std::string_view label, std::string_view id) {
  std::vector<std::uint8_t> aad(label.begin(), label.end());
  aad.insert(aad.end(), id.begin(), id.end());
  return aad;
}

Result<std::vector<std::uint8_t>> decode64(std::string_view text) {
  auto bytes = encoding::base64Decode(text);
  if (!bytes) return fail(encoding::base64Refusal(text));
  return std::move(*bytes);
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte fewer than the zeroed buffer is passed, so the name stays terminated even if it is
  // cut short. A failure gives an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// The key is kept with the config so Update can reseal without reading the key again.
struct Store::Loaded {
  Config config;
  std::string key;
};

Store::Store(fs::Root dir, std::string label, StoreOptions options)
    : Store(std::move(dir), std::string(kConfigFileName), std::move(label), std::move(options)) {}

// An empty label becomes kConnectorStoreLabel. The mutex is held by pointer because std::mutex
// cannot be moved, and Store is returned by value.
Store::Store(fs::Root dir, std::string configName, std::string label, StoreOptions options)
    : dir_(std::move(dir)),
      configName_(std::move(configName)),
      mu_(std::make_unique<std::mutex>()),
      label_(label.empty() ? std::string(kConnectorStoreLabel) : std::move(label)),
      options_(std::move(options)) {}

// Creates the directory (mode 0700) if missing, then opens it as the root; the file name is the
// path's last part.
Result<Store> Store::open(std::string_view configPath, std::string label, StoreOptions options) {
  std::string dir = text::dir(configPath);
  ZORV_TRY(fs::mkdirAll(dir, 0700));
  fs::Root root = ZORV_TRY(fs::Root::open(dir));
  return Store(std::move(root), text::base(configPath), std::move(label), std::move(options));
}

// Each file is opened once, never through a link and without waiting on a
// pipe planted under its name, and read from that one handle.
Result<std::string> Store::readFile(std::string_view name) const {
  fs::File f = ZORV_TRY(fs::openRegular(dir_, name, O_RDONLY | O_NONBLOCK));
  // The optional check sees the opened handle before any byte is read.
  if (options_.check) ZORV_TRY(options_.check(f, name));
  std::size_t limit = options_.readLimit;
  std::string bytes =
      ZORV_TRY(f.readAtMost(limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1));
  if (bytes.size() > limit) return fail(std::string(name) + " exceeds its read limit");
  return bytes;
}

Result<Store::Loaded> Store::loadLocked() const {
  // The config is read and decoded before the key, so a missing config file reports not-found
  // first; Initialize depends on this.
  std::string doc = ZORV_TRY(readFile(configName_));
  ConfigFile file;
  ZORV_TRY(json::decodePlain(doc, file));
  std::string key = ZORV_TRY(readFile(kMachineKeyFileName));
  crypto::Aes256Gcm cipher = ZORV_TRY(crypto::Aes256Gcm::create(encoding::bytesOf(key)));

  auto nonce = encoding::base64Decode(file.secrets.nonce);
  if (!nonce || nonce->size() != crypto::kGcmNonceSize) return fail("invalid encrypted config nonce");
  std::vector<std::uint8_t> sealed = ZORV_TRY(decode64(file.secrets.ciphertext));
  std::vector<std::uint8_t> tag = ZORV_TRY(decode64(file.secrets.tag));
  // The tag is appended because open takes the ciphertext followed by the tag, the reverse of the
  // split in saveLocked.
  sealed.insert(sealed.end(), tag.begin(), tag.end());

  // Checked before working out the plaintext size, which would otherwise wrap below zero.
  if (sealed.size() < crypto::kGcmTagSize) return fail(std::string(kAuthFailed));
  std::vector<std::uint8_t> plain(sealed.size() - crypto::kGcmTagSize);
  auto opened = cipher.open(*nonce, sealed, additionalData(label_, file.config.id), plain);
  if (!opened) return fail(std::string(kAuthFailed));
  // Trimmed to the length open reports.
  plain.resize(*opened);

  Sealed secrets;
  std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
  ZORV_TRY(json::decodePlain(text, secrets));
  // Missing credentials become an empty map.
  file.config.credentials = secrets.credentials.value_or(std::map<std::string, Credential>{});
  file.config.token = std::move(secrets.token);
  return Loaded{std::move(file.config), std::move(key)};
}

// A new key reaches the disk, with its directory entry, before anything is
// sealed with it: a configuration that survives a power loss without its
// key could never be opened again.
Result<std::string> Store::readOrCreateKey() const {
  auto existing = readFile(kMachineKeyFileName);
  // An existing key, or any error other than not-found, is returned unchanged; only a missing key
  // is created.
  if (existing || !existing.error().isNotFound()) return existing;
  std::vector<std::uint8_t> fresh = ZORV_TRY(crypto::randomBytes(kMachineKeySize));
  std::string key(fresh.begin(), fresh.end());
  // Created exclusively, so a key file already there is not overwritten.
  fs::File f = ZORV_TRY(dir_.createExclusive(kMachineKeyFileName, 0600));
  ZORV_TRY(f.write(key));
  ZORV_TRY(f.sync());
  ZORV_TRY(f.close());
  ZORV_TRY(dir_.dir().sync());
  return key;
}

Status Store::saveLocked(const Config& config, std::string_view key) const {
  crypto::Aes256Gcm cipher = ZORV_TRY(crypto::Aes256Gcm::create(encoding::bytesOf(key)));
  // A fresh random nonce is drawn on each save, even when the key stays the same.
  std::vector<std::uint8_t> nonce = ZORV_TRY(crypto::randomBytes(crypto::kGcmNonceSize));
  std::string plain = json::encode(Sealed{config.token, config.credentials});
  // Room for the ciphertext plus the tag. The last kGcmTagSize bytes are then stored as the tag
  // and the rest as the ciphertext.
  std::vector<std::uint8_t> sealed(plain.size() + crypto::kGcmTagSize);
  std::size_t n =
      ZORV_TRY(cipher.seal(nonce, encoding::bytesOf(plain), additionalData(label_, config.id), sealed));
  sealed.resize(n);
  std::span<const std::uint8_t> all(sealed);
  ConfigFile file{
      config, Secrets{encoding::base64Encode(nonce), encoding::base64Encode(all.last(crypto::kGcmTagSize)),
                      encoding::base64Encode(all.first(all.size() - crypto::kGcmTagSize))}};
  std::string text = json::encode(file, true);
  text += '\n';
  return replaceConfig(text);
}

// An exclusive temporary beneath the same directory handle, renamed over
// the file, then the directory synced: the previous file stays whole until
// the rename, and no path is resolved again.
Status Store::replaceConfig(std::string_view content) const {
  // Eight random bytes give 16 hex digits after the prefix, so each save uses a new temporary
  // name.
  std::vector<std::uint8_t> suffix = ZORV_TRY(crypto::randomBytes(8));
  std::string tmp = std::string(kTempPrefix) + encoding::hexEncode(suffix);
  fs::File f = ZORV_TRY(dir_.createExclusive(tmp, 0600));
  Status written = [&]() -> Status {
    // Set again so the mode is 0600 whatever the umask was.
    ZORV_TRY(f.chmod(0600));
    ZORV_TRY(f.write(content));
    ZORV_TRY(f.sync());
    ZORV_TRY(f.close());
    // The rename happens inside the lambda, so a failure at any step, the rename included, reaches
    // the cleanup below.
    return dir_.rename(tmp, configName_);
  }();
  if (!written) {
    (void)dir_.remove(tmp);
    return written;
  }
  // Without this sync the rename might not last through a power loss.
  return dir_.dir().sync();
}

// The key is read and then dropped; only the configuration is returned.
Result<Config> Store::Load() {
  std::lock_guard lock(*mu_);
  Loaded loaded = ZORV_TRY(loadLocked());
  return std::move(loaded.config);
}

Status Store::Save(const Config& config) {
  std::lock_guard lock(*mu_);
  std::string key = ZORV_TRY(readOrCreateKey());
  return saveLocked(config, key);
}

// Load, change and save all happen under one hold of the lock, so no other save can come between
// them. If change fails, nothing is written.
Status Store::Update(const std::function<Status(Config&)>& change) {
  std::lock_guard lock(*mu_);
  Loaded loaded = ZORV_TRY(loadLocked());
  ZORV_TRY(change(loaded.config));
  return saveLocked(loaded.config, loaded.key);
}

// An existing configuration that opens is left as it is and nothing is written.
Status Store::Initialize() {
  std::lock_guard lock(*mu_);
  auto loaded = loadLocked();
  if (loaded) return ok();
  // Only a missing configuration file is replaced by a new one; a missing
  // key beside an existing file leaves that file alone.
  if (!loaded.error().isNotFound()) return fail(loaded.error());
  // The config file is present, so the key is what is missing, or lstat failed for another reason.
  // Either way the load error is returned and nothing is created.
  if (auto present = dir_.lstat(configName_); present || !present.error().isNotFound()) {
    return fail(loaded.error());
  }
  // A new configuration gets a new UUID and the host name, which is empty if the name cannot be
  // read.
  Config fresh;
  fresh.id = encoding::newUuid();
  fresh.name = hostName();
  std::string key = ZORV_TRY(readOrCreateKey());
  return saveLocked(fresh, key);
}

}  // namespace zorv::platform
