/*
 * Proves that a Linux native presentation's compiled descriptor, the bridge section in its engine
 * module, and its manifest agree. validateNativeDescriptor checks the 708-byte descriptor's
 * little-endian words and fixed text fields against the manifest. validateNativeDescriptorModel
 * ties the descriptor's capacity profile to the features the parsed bridge requires.
 * inspectNativeBridge finds and hashes the module's ".zorv.native" section, parses it, and
 * compares its counts, protocol and project. InspectNative first verifies every native file in the
 * directory, then opens the descriptor and module again through openVerifiedArtifact before
 * inspecting the bridge.
 */
#include "core/presentation/native_bridge.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/binfmt/elf.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader_at.hpp"
#include "base/text/unicode.hpp"
#include "core/presentation/store.hpp"

namespace zorv::presentation {

namespace {

// The largest bridge section accepted is 4 MiB; readSection is allowed one byte more, so a read
// longer than the header's size shows.
constexpr std::uint64_t kBridgeLimit = 4194304;

// A view over descriptor bytes; word() has no bounds check, so callers must first ensure all 708
// bytes are present. The layout is: magic at 0–7, ABI at 8, record size at 12, protocol at 16, a
// constant 8 at 20, capacities at 24–35, six counts at 36–59, and text fields from 60.
struct Descriptor {
  std::span<const std::uint8_t> bytes;
  [[nodiscard]] std::uint32_t word(std::size_t offset) const {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
  }
  [[nodiscard]] std::uint32_t abi() const { return word(8); }
  [[nodiscard]] std::uint32_t protocol() const { return word(16); }
  [[nodiscard]] std::uint32_t signalCapacity() const { return word(24); }
  [[nodiscard]] std::uint32_t fieldCapacity() const { return word(28); }
  [[nodiscard]] std::uint32_t widgetCapacity() const { return word(32); }
  // Signals, fields, widgets, pages, machines, connections.
  [[nodiscard]] std::uint32_t count(std::size_t i) const { return word(36 + 4 * i); }
};

// All three capacities must be 4096; the protocol floor of 32 is applied by the callers.
bool fixedProfile(const Descriptor& d) {
  return d.signalCapacity() == 4096 && d.fieldCapacity() == 4096 && d.widgetCapacity() == 4096;
}

bool extendedProfile(const Descriptor& d) {
  return d.abi() == 2 && d.protocol() == 34 && d.signalCapacity() == 8192 && d.fieldCapacity() == 4096 &&
         d.widgetCapacity() == 4096;
}

// The widget capacity must be a power of two from 256 to 4096: 384 & 383 = 256 refuses 384, while
// 512 & 511 = 0 lets 512 through.
bool baseProfile(const Descriptor& d) {
  std::uint32_t w = d.widgetCapacity();
  return d.signalCapacity() == 512 && d.fieldCapacity() == 1024 && w >= 256 && w <= 4096 &&
         (w & (w - 1)) == 0;
}

// Signals, fields and widgets are bounded by their own capacities, pages by 4096, and machines and
// connections by 64; the unsigned comparison also refuses 0xffffffff.
bool countsWithin(const Descriptor& d) {
  const std::array<std::uint32_t, 6> bounds = {
      d.signalCapacity(), d.fieldCapacity(), d.widgetCapacity(), 4096, 64, 64};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (d.count(i) > bounds[i]) return false;
  }
  return true;
}

// A text field: non-empty UTF-8 equal to `want`, then zero bytes to its end.
bool textField(std::span<const std::uint8_t> field, std::string_view want) {
  // The first zero ends the text, and a field with no zero or starting with one is refused. The
  // text therefore has at most width − 1 bytes, for example 128 in a 129-byte field.
  auto zero = std::find(field.begin(), field.end(), std::uint8_t{0});
  if (zero == field.end() || zero == field.begin()) return false;
  std::string_view text(reinterpret_cast<const char*>(field.data()),
                        static_cast<std::size_t>(zero - field.begin()));
  if (!text::validUtf8(text) || text != want) return false;
  return std::all_of(zero, field.end(), [](std::uint8_t b) { return b == 0; });
}

bool required(const native::Metadata& md, std::string_view feature) {
  return std::find(md.requiredFeatures.begin(), md.requiredFeatures.end(), feature) !=
         md.requiredFeatures.end();
}

// The snapshot's samples, fields and widgets sized by the descriptor's
// capacities; the samples product is taken in 64 bits.
bool snapshotFits(const Descriptor& d, const native::Metadata& md) {
  auto sample = md.abi.structs.find("sample");
  auto snapshot = md.abi.structs.find("snapshot");
  if (sample == md.abi.structs.end() || snapshot == md.abi.structs.end() || sample->second.bytes <= 0)
    return false;
  // A missing snapshot member reads as −1, which matches no capacity and fails the samples sign
  // test.
  auto member = [&](const char* name) -> std::int64_t {
    auto it = snapshot->second.fields.find(name);
    return it == snapshot->second.fields.end() ? -1 : static_cast<std::int64_t>(it->second.bytes);
  };
  // The product of a positive byte count and a 32-bit capacity is formed in unsigned __int128, so
  // it cannot wrap: 1,048,577 × 4,096 stays 4,294,971,392 and does not equal a declared 4,096.
  unsigned __int128 samples = static_cast<unsigned __int128>(sample->second.bytes) * d.signalCapacity();
  return member("samples") >= 0 && static_cast<unsigned __int128>(member("samples")) == samples &&
         member("fields") == d.fieldCapacity() && member("widgets") == d.widgetCapacity();
}

std::string digestHex(std::span<const std::uint8_t> bytes) {
  return encoding::hexEncode(crypto::sha256(bytes));
}

const Artifact* artifactAt(const Manifest& m, std::string_view path) {
  for (const Artifact& a : m.artifacts) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// Adds a slash only when dir lacks one: "d" and "d/" joined with "a/b" both give "d/a/b".
std::string joined(std::string_view dir, std::string_view path) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  return out + std::string(path);
}

}  // namespace

Result<fs::File> openVerifiedArtifact(const std::string& path, std::int64_t bytes, std::string_view refusal) {
  // A symbolic link fails here at open; a FIFO or a directory opens and is refused by the stat
  // below.
  auto f = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!f) return fail(std::string(refusal));
  auto info = f->stat();
  // A negative bytes converts to a huge unsigned size and so never matches.
  if (!info || !info->isRegular() || info->size != static_cast<std::uint64_t>(bytes)) {
    return fail(std::string(refusal));
  }
  return std::move(*f);
}

namespace {

// Files are checked in the order engine, launcher, module, descriptor, then the libraries as
// listed; the first failing file ends the walk with its own error.
Status verifyNativeFiles(const Context& ctx, std::string_view dir, const Manifest& m) {
  const Native& n = *m.native;
  std::vector<std::string> paths = {n.enginePath, n.launcherPath, n.modulePath, n.metadataPath};
  paths.insert(paths.end(), n.libraries.begin(), n.libraries.end());
  for (const std::string& p : paths) {
    const Artifact* a = artifactAt(m, p);
    // Every path, libraries included, must be a declared artifact; InspectNative relies on this
    // when it later dereferences the metadata and module artifacts without a null check.
    if (a == nullptr) return fail("qualified Linux native presentation manifest required");
    std::string file = joined(dir, p);
    // joined always puts a slash before p, so rfind finds one and this is the file's parent
    // directory.
    ZORV_TRY(plainDirectory(file.substr(0, file.rfind('/'))));
    ZORV_TRY(verifyObject(ctx, file, a->sha256, a->bytes));
  }
  return ok();
}

}  // namespace

Status validateNativeDescriptor(std::span<const std::uint8_t> descriptor, const Manifest& manifest) {
  if (descriptor.size() != kNativeDescriptorBytes || std::memcmp(descriptor.data(), "ZRPRES1\0", 8) != 0 ||
      !manifest.native) {
    return fail("native compiled descriptor header differs");
  }
  const Native& n = *manifest.native;
  Descriptor d{descriptor};
  // Fixed capacities count only with protocol 32 or more. extendedProfile itself demands ABI 2 and
  // protocol 34, so 8192 signals under ABI 1 match no profile.
  bool profile = baseProfile(d) || (fixedProfile(d) && d.protocol() >= 32) || extendedProfile(d);
  // The descriptor must repeat the manifest's ABI and protocol, its own size 708, and the constant
  // 8; a negative manifest value never matches after the unsigned cast.
  if (d.abi() != static_cast<std::uint64_t>(n.abi) || d.word(12) != kNativeDescriptorBytes ||
      d.protocol() != static_cast<std::uint64_t>(n.protocol) || d.word(20) != 8 || !profile ||
      !countsWithin(d)) {
    return fail("native compiled descriptor ABI/counts differ");
  }
  struct Text {
    std::size_t offset;
    std::size_t width;
    std::string_view want;
  };
  // Six 65-byte fields from offset 60 and two 129-byte fields from 450 end at 579 + 129 = 708,
  // covering the whole descriptor.
  const std::array<Text, 8> texts = {{{60, 65, n.engineId},
                                      {125, 65, n.abiId},
                                      {190, 65, manifest.controlContractId},
                                      {255, 65, n.presentationId},
                                      {320, 65, n.controlMapId},
                                      {385, 65, n.metadataSha256},
                                      {450, 129, manifest.identity.projectId},
                                      {579, 129, manifest.identity.profileId}}};
  for (const Text& t : texts) {
    if (!textField(descriptor.subspan(t.offset, t.width), t.want)) {
      return fail("native compiled descriptor identity differs");
    }
  }
  return ok();
}

Status validateNativeDescriptorModel(std::span<const std::uint8_t> descriptor,
                                     const native::Metadata& model) {
  // Only the size is checked here; inspectNativeBridge calls this after validateNativeDescriptor
  // has checked the header and profile.
  if (descriptor.size() != kNativeDescriptorBytes) return fail("native compiled descriptor header differs");
  Descriptor d{descriptor};
  // ABI 2 and the numeric transform feature go together; either one without the other is refused.
  if ((d.abi() == 2) != required(model, "native-numeric-transform-v1")) {
    return fail("native presentation ABI/numeric feature differs");
  }
  bool fixed = required(model, "fixed-native-capacity-v1");
  bool extended = required(model, "extended-native-capacity-v1");
  // Each capacity feature must be named exactly when the descriptor has that profile's shape; a
  // base-profile descriptor passes with neither named.
  bool holds = fixedProfile(d) == fixed && extendedProfile(d) == extended;
  if (extended && (model.protocol != 34 || fixed || required(model, "adaptive-widget-capacity-v1")))
    holds = false;
  if (fixed && model.protocol < 32) holds = false;
  if (!holds || !snapshotFits(d, model))
    return fail("native compiled descriptor/bridge capacity feature differs");
  return ok();
}

Result<nativeBridge> inspectNativeBridge(std::span<const std::uint8_t> descriptor, io::ReaderAt& module,
                                         const Manifest& manifest) {
  ZORV_TRY(validateNativeDescriptor(descriptor, manifest));
  const Native& n = *manifest.native;
  binfmt::elf::File elf = ZORV_TRY(binfmt::elf::parse(module));
  const binfmt::elf::Header& h = elf.header;
  if (h.fileClass != binfmt::elf::kClass64 || h.data != binfmt::elf::kDataLittle ||
      h.type != binfmt::elf::kTypeDyn || h.machine != binfmt::elf::kMachineX8664) {
    return fail("native presentation ELF target differs");
  }
  // When several sections share the name, the tests show the first one is returned.
  const binfmt::elf::Section* s = elf.section(".zorv.native");
  if (s == nullptr || s->type != binfmt::elf::kSectionProgbits ||
      (s->flags & binfmt::elf::kFlagCompressed) != 0 || s->size < 1 || s->size > kBridgeLimit) {
    return fail("bounded uncompressed native bridge section required");
  }
  // A section whose offset or size runs past the end of the module reads short, and any length
  // other than the header's size is refused as changed.
  auto raw = binfmt::elf::readSection(module, *s, kBridgeLimit + 1);
  if (!raw || raw->size() != s->size) return fail("native bridge section changed");
  // The hash of the bytes read must be the manifest's metadata digest, which
  // validateNativeDescriptor already found in the descriptor text at offset 385.
  if (digestHex(*raw) != n.metadataSha256) return fail("native bridge checksum differs");
  std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  native::Metadata model = ZORV_TRY(native::ParseMetadata(text));
  ZORV_TRY(validateNativeDescriptorModel(descriptor, model));
  Descriptor d{descriptor};
  const std::array<std::uint64_t, 6> counts = {model.signals.size(),
                                               model.fields.size(),
                                               static_cast<std::uint64_t>(model.counts.widgets),
                                               static_cast<std::uint64_t>(model.counts.pages),
                                               model.machines.size(),
                                               static_cast<std::uint64_t>(model.counts.connections)};
  bool scope = model.protocol == n.protocol && model.projectId == manifest.identity.projectId;
  // The descriptor's six counts must equal the model's, in the same order; the loop stops at the
  // first mismatch.
  for (std::size_t i = 0; scope && i < counts.size(); ++i) scope = d.count(i) == counts[i];
  if (!scope) return fail("native compiled descriptor/bridge scope differs");
  return nativeBridge{std::move(*raw), std::move(model)};
}

Result<nativeBridge> InspectNative(const Context& ctx, std::string_view dir, const Manifest& manifest) {
  if (!manifest.Validate(manifest.identity) || !manifest.native || manifest.platform != "linux-amd64") {
    return fail("qualified Linux native presentation manifest required");
  }
  ZORV_TRY(verifyNativeFiles(ctx, dir, manifest));
  const Native& n = *manifest.native;
  const Artifact* meta = artifactAt(manifest, n.metadataPath);
  // This is checked before any open, so a descriptor declared at another size is never read; meta
  // is non-null because verifyNativeFiles required the artifact.
  if (meta->bytes != static_cast<std::int64_t>(kNativeDescriptorBytes)) {
    return fail("native compiled descriptor size differs");
  }
  constexpr std::string_view kDescriptorRefused = "bounded native compiled descriptor required";
  fs::File descFile =
      ZORV_TRY(openVerifiedArtifact(joined(dir, n.metadataPath), meta->bytes, kDescriptorRefused));
  // Asking for one byte more than 708 exposes a file that has grown since it was verified.
  auto descriptor = descFile.readAtMost(kNativeDescriptorBytes + 1);
  if (!descriptor || descriptor->size() != kNativeDescriptorBytes)
    return fail(std::string(kDescriptorRefused));
  const Artifact* mod = artifactAt(manifest, n.modulePath);
  std::string modulePath = joined(dir, n.modulePath);
  fs::File moduleFile =
      ZORV_TRY(openVerifiedArtifact(modulePath, mod->bytes, "native bridge section changed"));
  // The reader is bounded by the declared module size, which the open has just matched against
  // stat.
  io::FdReaderAt reader(moduleFile.fd(), modulePath, static_cast<std::uint64_t>(mod->bytes));
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(descriptor->data()), descriptor->size());
  return inspectNativeBridge(bytes, reader, manifest);
}

}  // namespace zorv::presentation
