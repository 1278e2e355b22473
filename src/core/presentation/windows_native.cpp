/*
 * Verifies the Windows native executable of a release. The file is read whole while hashed, its
 * size and digest are matched against the artifact, and the held copy is parsed as a PE image that
 * must be an AMD64 GUI executable. Two named sections are then taken out of it, each bounded,
 * read-only, alone in file and memory, and zero-padded. The bridge section must hash to the
 * manifest's bridge digest and parse as metadata naming the expected project, protocol and
 * witness. The ABI section's little-endian words must equal the words derived from the bridge's
 * ABI JSON, read in document order.
 */
#include "core/presentation/windows_native.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/binfmt/pe.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/hash_pipeline.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/io/reader_at.hpp"
#include "base/io/whole_buffer.hpp"
#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/json/tokenizer.hpp"
#include "core/presentation/delta.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::presentation {

namespace {

namespace pe = binfmt::pe;

constexpr std::uint16_t kSubsystemWindowsGui = 2;
constexpr std::uint16_t kImageExecutable = 0x0002;
constexpr std::uint16_t kImageDll = 0x2000;
// A GUI image with more sections than this is refused by windowsGui.
constexpr std::size_t kMaxSections = 96;

constexpr std::uint32_t kInitializedData = 0x00000040;
constexpr std::uint32_t kReadable = 0x40000000;
constexpr std::uint32_t kForbidden = 0x00000020 | 0x00000080 | 0x20000000 | 0x80000000;
// A section's raw data may exceed its virtual size by less than 64 KiB of padding.
constexpr std::uint64_t kMaxPadding = 65536;

// The ABI's structures and their fields are walked in document order, which
// refuses a repeated name with a sentence of its own: their raw texts are
// kept as written, a repeated key included. Every other key of the ABI is
// judged once by refuseRepeatedAbiKeys.
const json::PlainOptions kOrderedWalk = json::PlainOptions().keepRawDuplicates();

// Where an object stands in a bridge. The records of its ABI (the ABI, each
// structure, each field) are read twice: by the walk here, which decodes a
// repeated member again and keeps the last, and by the metadata model, which
// merges the structures of both; each matches keys without regard to case.
// So a record holds a key once, in any case. The two listings (`structs` and
// each `fields`) are left to the ordered walk, which refuses a repeated name
// with a sentence of its own.
enum class AbiPlace : std::uint8_t { bridge, abi, structs, structure, fields, field, other };

// Each step down the ABI follows one key: abi, then structs, then a structure, then fields, then a
// field; any other key leads to other, where plain duplicate checks take over.
AbiPlace placeOf(AbiPlace parent, std::string_view folded) {
  switch (parent) {
    case AbiPlace::abi:
      return folded == "structs" ? AbiPlace::structs : AbiPlace::other;
    case AbiPlace::structs:
      return AbiPlace::structure;
    case AbiPlace::structure:
      return folded == "fields" ? AbiPlace::fields : AbiPlace::other;
    case AbiPlace::fields:
      return AbiPlace::field;
    default:
      return AbiPlace::other;
  }
}

// Consumes one value at `place`. A record refuses a key it already holds in
// any case, the bridge only a second "abi"; an object elsewhere refuses any
// key it already holds; the listings leave their names to the ordered walk.
Status refuseRepeatedAbiKeys(json::Tokenizer& tok, AbiPlace place) {
  // Below the tracked places, exact repeated keys are refused by the JSON library at every depth.
  if (place == AbiPlace::other) return json::rejectDuplicateKeys(tok);
  json::Token t;
  if (!tok.next(t)) return fail(tok.err());
  if (t.kind != json::TokenKind::objectBegin) {
    // A scalar or array is skipped whole; only objects carry keys to judge.
    if (!tok.skipRest(t)) return fail(tok.err());
    return ok();
  }
  const bool listing = place == AbiPlace::structs || place == AbiPlace::fields;
  std::set<std::string> seen;
  for (;;) {
    if (!tok.next(t)) return fail(tok.err());
    if (t.kind == json::TokenKind::objectEnd) return ok();
    std::string folded = json::detail::caseFolded(json::detail::unquote(tok.raw(t)));
    // Listings are not judged here, and in the bridge only the key abi is counted.
    const bool judged = !listing && (place != AbiPlace::bridge || folded == "abi");
    if (judged && !seen.insert(folded).second) return fail("duplicate JSON property");
    // Bridge values are skipped without descent; the ABI's own text is judged separately, from the
    // abi place, by checkWindowsNativeWireLayout.
    if (place == AbiPlace::bridge) {
      json::Token value;
      if (!tok.next(value) || !tok.skipRest(value)) return fail(tok.err());
      continue;
    }
    ZORV_TRY(refuseRepeatedAbiKeys(tok, placeOf(place, folded)));
  }
}

Status refuseRepeatedAbiKeys(std::string_view text, AbiPlace place) {
  json::Tokenizer tok(text);
  return refuseRepeatedAbiKeys(tok, place);
}

// The records below are decoding shapes; their RawJSON members keep text that is decoded or walked
// again further down, in the order it was written.
struct BridgeAbi {
  json::RawJSON abi;
};
constexpr auto jsonFields(json::Tag<BridgeAbi>) {
  return json::record<BridgeAbi>("BridgeAbi", json::field("abi", &BridgeAbi::abi));
}

struct AbiStructs {
  json::RawJSON structs;
};
constexpr auto jsonFields(json::Tag<AbiStructs>) {
  return json::record<AbiStructs>("AbiStructs", json::field("structs", &AbiStructs::structs));
}

struct StructWords {
  std::uint32_t bytes = 0;
  json::RawJSON fields;
};
constexpr auto jsonFields(json::Tag<StructWords>) {
  return json::record<StructWords>("StructWords", json::field("bytes", &StructWords::bytes),
                                   json::field("fields", &StructWords::fields));
}

struct MemberWords {
  std::uint32_t offset = 0;
  std::uint32_t bytes = 0;
};
constexpr auto jsonFields(json::Tag<MemberWords>) {
  return json::record<MemberWords>("MemberWords", json::field("offset", &MemberWords::offset),
                                   json::field("bytes", &MemberWords::bytes));
}

std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The intervals are half-open, [a, a+aLen) and [b, b+bLen), so [0,10) and [10,15) do not overlap;
// sums of 32-bit fields widened to 64 bits cannot wrap.
bool overlaps(std::uint64_t a, std::uint64_t aLen, std::uint64_t b, std::uint64_t bLen) {
  return a < b + bLen && b < a + aLen;
}

bool boundedReadOnly(const pe::Section& s, const pe::OptionalHeader& opt, std::uint64_t limit) {
  const std::uint64_t virtualSize = s.virtualSize;
  // For virtualSize 100, raw sizes from 100 up to 65635 pass, while 99 is too short and 65636 has
  // too much padding; data and address must lie past the headers and the mapped range inside the
  // image.
  return s.pointerToRelocations == 0 && s.numberOfRelocations == 0 &&
         (s.characteristics & kInitializedData) != 0 && (s.characteristics & kReadable) != 0 &&
         (s.characteristics & kForbidden) == 0 && virtualSize >= 1 && virtualSize <= limit &&
         s.sizeOfRawData >= virtualSize && s.sizeOfRawData < virtualSize + kMaxPadding &&
         s.pointerToRawData >= opt.sizeOfHeaders && s.virtualAddress >= opt.sizeOfHeaders &&
         std::uint64_t{s.virtualAddress} + virtualSize <= opt.sizeOfImage;
}

bool overlapsAnother(const pe::File& file, std::size_t index) {
  const pe::Section& s = file.sections[index];
  for (std::size_t i = 0; i < file.sections.size(); ++i) {
    const pe::Section& o = file.sections[i];
    if (i == index) continue;
    // An empty range of another section is skipped, since a zero-length interval lying strictly
    // inside this one would otherwise count as overlap.
    if (o.sizeOfRawData != 0 &&
        overlaps(s.pointerToRawData, s.sizeOfRawData, o.pointerToRawData, o.sizeOfRawData)) {
      return true;
    }
    if (o.virtualSize != 0 && overlaps(s.virtualAddress, s.virtualSize, o.virtualAddress, o.virtualSize)) {
      return true;
    }
  }
  return false;
}

// The raw bytes of [offset, offset + length): a view when the executable is
// held in memory.
Result<NativeSection> rawBytes(io::ReaderAt& r, std::uint64_t offset, std::uint64_t length) {
  if (auto* inMemory = dynamic_cast<io::BytesReaderAt*>(&r)) {
    std::span<const std::uint8_t> all = inMemory->bytes();
    // The bound is tested as length > size - offset after offset <= size, so a huge offset plus
    // length cannot wrap past the check.
    if (offset > all.size() || length > all.size() - offset) return fail(io::ErrUnexpectedEOF());
    // The returned view refers to the reader's bytes, which must stay alive while it is used.
    return NativeSection(all.subspan(offset, length), {});
  }
  std::vector<std::uint8_t> owned(length);
  ZORV_TRY(io::readFullAt(r, owned, offset));
  return NativeSection({}, std::move(owned));
}

bool windowsGui(const pe::File& file) {
  const pe::FileHeader& h = file.fileHeader;
  return file.optionalHeader && file.optionalHeader->magic == pe::kMagicPE32Plus &&
         h.machine == pe::kMachineAmd64 && file.optionalHeader->subsystem == kSubsystemWindowsGui &&
         file.sections.size() <= kMaxSections && (h.characteristics & kImageExecutable) != 0 &&
         (h.characteristics & kImageDll) == 0;
}

bool bridgeMatches(const native::Metadata& md, const WindowsNativeBridgeIdentity& id) {
  const auto& features = md.requiredFeatures;
  bool alias = std::find(features.begin(), features.end(), "windows-network-alias-v1") != features.end();
  const auto& t = md.telemetryMonitoring;
  // Protocol 34 and the feature windows-network-alias-v1 are both required, and the telemetry
  // record must exist and name the expected engine, ABI and compiler witness.
  return md.projectId == id.projectId && md.protocol == 34 && alias && t && t->engineId == id.engineId &&
         t->abiId == id.abiId && t->compilerWitnessSHA256 == id.compilerWitnessSha256;
}

// The executable held whole, and its digest.
struct HeldExecutable {
  io::WholeBuffer content;
  std::string sha256;
};

// Reads exactly `bytes` bytes in chunks, each checked for cancellation and
// hashed while the next is read, into the one copy the checks then view.
Result<HeldExecutable> readWhole(const Context& ctx, io::Reader& file, std::uint64_t bytes,
                                 crypto::Sha256Pipeline* pipeline) {
  std::unique_ptr<crypto::Sha256Pipeline> own;
  // Without a pipeline from the caller, one is started here and owned for this call only.
  if (pipeline == nullptr) {
    own = ZORV_TRY(crypto::Sha256Pipeline::start());
    pipeline = own.get();
  }
  // The buffer has the artifact's declared size, and the digest is of what fill put in it.
  HeldExecutable held{.content = ZORV_TRY(io::WholeBuffer::allocate(static_cast<std::size_t>(bytes))),
                      .sha256 = {}};
  io::ContextReader reader = io::contextReader(ctx, file);
  held.sha256 = encoding::hexEncode(ZORV_TRY(pipeline->fill(reader, held.content.bytes())));
  return held;
}

}  // namespace

WindowsNativeBridgeIdentity Manifest::windowsNativeBridgeIdentity() const {
  // Without a Windows native renderer, only the project is set and the digests stay empty.
  WindowsNativeBridgeIdentity id{.projectId = identity.projectId};
  if (windowsNative) {
    id.bridgeSha256 = windowsNative->metadataSha256;
    id.engineId = windowsNative->engineId;
    id.abiId = windowsNative->abiId;
    id.compilerWitnessSha256 = windowsNative->compilerWitnessSha256;
  }
  return id;
}

std::string windowsNativeDigest(std::span<const std::uint8_t> bytes) {
  return encoding::hexEncode(crypto::sha256(bytes));
}

std::string windowsNativeDigest(std::string_view bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

Result<NativeSection> readWindowsNativeSection(io::ReaderAt& executable, const pe::File& file,
                                               const pe::OptionalHeader& optional, std::string_view name,
                                               std::uint64_t limit) {
  const std::string sectionName(name);
  std::optional<std::size_t> found;
  // Every section is scanned, not just those up to the first match, so a second section of the
  // same name is refused.
  for (std::size_t i = 0; i < file.sections.size(); ++i) {
    if (file.sections[i].name() != name) continue;
    if (found) return fail("duplicate Windows native section " + sectionName);
    found = i;
  }
  if (!found || !boundedReadOnly(file.sections[*found], optional, limit)) {
    return fail("bounded read-only Windows native section required: " + sectionName);
  }
  if (overlapsAnother(file, *found))
    return fail("Windows native section overlaps another section: " + sectionName);
  const pe::Section& s = file.sections[*found];
  auto raw = rawBytes(executable, s.pointerToRawData, s.sizeOfRawData);
  if (!raw) return fail("invalid Windows native section data or padding: " + sectionName);
  // sizeOfRawData >= virtualSize was checked above, so this subspan is in range; every padding
  // byte past the virtual size must be zero.
  std::span<const std::uint8_t> tail = raw->bytes().subspan(s.virtualSize);
  if (std::any_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; })) {
    return fail("invalid Windows native section data or padding: " + sectionName);
  }
  // For example, with virtualSize 100 and 512 raw bytes, 412 zero bytes are checked and the first
  // 100 are returned, as a view for an in-memory image and as a copy otherwise.
  if (raw->bytes().size() == s.virtualSize) return raw;
  std::span<const std::uint8_t> content = raw->bytes().first(s.virtualSize);
  if (dynamic_cast<io::BytesReaderAt*>(&executable) != nullptr) return NativeSection(content, {});
  return NativeSection({}, std::vector<std::uint8_t>(content.begin(), content.end()));
}

Result<std::vector<nativeLayoutEntry>> orderedNativeLayout(std::string_view object) {
  json::Tokenizer tok(object);
  json::Token t;
  if (!tok.next(t) || t.kind != json::TokenKind::objectBegin) return fail("native ABI object required");
  std::vector<nativeLayoutEntry> entries;
  std::set<std::string> seen;
  for (;;) {
    // Each member must begin with a key token; anything else, or the end of input, is refused.
    if (!tok.next(t) || (t.kind != json::TokenKind::objectEnd && !t.key)) {
      return fail("unterminated native ABI object");
    }
    if (t.kind == json::TokenKind::objectEnd) return entries;
    std::string name = json::detail::unquote(tok.raw(t));
    // Names are compared exactly here, so a repeat is refused as a member order fault.
    if (!seen.insert(name).second) return fail("invalid native ABI member order");
    json::Token value;
    if (!tok.next(value) || !tok.skipRest(value)) return fail(tok.err());
    bool container = value.kind == json::TokenKind::objectBegin || value.kind == json::TokenKind::arrayBegin;
    // For an object or array, the value ends where the tokenizer stopped after skipping it; for a
    // scalar, its token end is used. Each entry keeps the value's raw text in written order.
    std::size_t end = container ? tok.offset() : value.end;
    entries.push_back({std::move(name), std::string(object.substr(value.begin, end - value.begin))});
  }
}

namespace {

Status appendStructWords(const nativeLayoutEntry& entry, std::vector<std::uint32_t>& words) {
  StructWords s;
  ZORV_TRY(json::decodePlain(entry.value, s, kOrderedWalk));
  // Fields are taken in document order, so their order in the JSON fixes the order of the words.
  std::vector<nativeLayoutEntry> members = ZORV_TRY(orderedNativeLayout(s.fields.bytes()));
  // Each structure contributes its size, its field count, then an offset and a size per field: 2 +
  // 2 × fields words.
  words.push_back(s.bytes);
  words.push_back(static_cast<std::uint32_t>(members.size()));
  for (const nativeLayoutEntry& member : members) {
    MemberWords m;
    ZORV_TRY(json::decodePlain(member.value, m));
    words.push_back(m.offset);
    words.push_back(m.bytes);
  }
  return ok();
}

}  // namespace

Status checkWindowsNativeWireLayout(std::string_view abi, std::int64_t protocol,
                                    std::span<const std::uint8_t> section) {
  // Repeated ABI keys are refused before the ABI is decoded.
  ZORV_TRY(refuseRepeatedAbiKeys(abi, AbiPlace::abi));
  AbiStructs a;
  ZORV_TRY(json::decodePlain(abi, a, kOrderedWalk));
  std::vector<nativeLayoutEntry> structs = ZORV_TRY(orderedNativeLayout(a.structs.bytes()));
  // Seven header words, including the protocol and the structure count, come before the
  // structures.
  std::vector<std::uint32_t> words = {0x5A414249, 1, static_cast<std::uint32_t>(protocol),      0x01020304,
                                      8,          8, static_cast<std::uint32_t>(structs.size())};
  for (const nativeLayoutEntry& s : structs) ZORV_TRY(appendStructWords(s, words));
  // One structure with two fields gives 7 + 2 + 4 = 13 words, so the section must then be exactly
  // 52 bytes.
  if (section.size() != 4 * words.size()) return fail("embedded Windows native ABI word count differs");
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::span<const std::uint8_t> w = section.subspan(4 * i, 4);
    // Each word is read little-endian from four bytes.
    std::uint32_t got = std::uint32_t{w[0]} | std::uint32_t{w[1]} << 8 | std::uint32_t{w[2]} << 16 |
                        std::uint32_t{w[3]} << 24;
    if (got != words[i]) return fail("embedded Windows native ABI layout differs from the bridge");
  }
  return ok();
}

Result<nativeBridge> InspectWindowsNativeBridge(io::ReaderAt& executable,
                                                const WindowsNativeBridgeIdentity& identity) {
  // The identity's formats are checked before the image is parsed.
  if (!wirepatterns::identifierPattern.matches(identity.projectId)) {
    return fail("exact Windows native project identity required");
  }
  for (const std::string* d :
       {&identity.bridgeSha256, &identity.engineId, &identity.abiId, &identity.compilerWitnessSha256}) {
    if (!wirepatterns::sha256Pattern.matches(*d))
      return fail("exact Windows native bridge and witness digests required");
  }
  pe::File file = ZORV_TRY(pe::parse(executable));
  if (!windowsGui(file)) return fail("Windows AMD64 GUI executable required for the native bridge");
  const pe::OptionalHeader& optional = *file.optionalHeader;
  NativeSection bridge =
      ZORV_TRY(readWindowsNativeSection(executable, file, optional, ".zorvbr", kWindowsBridgeLimit));
  // The bridge digest is taken of the section content without its padding.
  if (windowsNativeDigest(bridge.bytes()) != identity.bridgeSha256) {
    return fail("embedded Windows native bridge checksum differs");
  }
  std::string_view text = textOf(bridge.bytes());
  native::Metadata model = ZORV_TRY(native::ParseMetadata(text));
  if (!bridgeMatches(model, identity)) {
    return fail("embedded Windows native bridge differs from the expected witness or project");
  }
  BridgeAbi abi;
  // The ABI's raw text is hashed as written, so its digest must match abiId byte for byte.
  if (!refuseRepeatedAbiKeys(text, AbiPlace::bridge) || !json::decodePlain(text, abi, kOrderedWalk) ||
      abi.abi.empty() || windowsNativeDigest(abi.abi.bytes()) != identity.abiId) {
    return fail("embedded Windows native ABI identity differs");
  }
  NativeSection words =
      ZORV_TRY(readWindowsNativeSection(executable, file, optional, ".zorvabi", kWindowsAbiLimit));
  // The layout uses the protocol from the parsed metadata, which bridgeMatches has already
  // required to be 34.
  ZORV_TRY(checkWindowsNativeWireLayout(abi.abi.bytes(), model.protocol, words.bytes()));
  // The bridge bytes are copied into a new vector, so the result does not depend on the section's
  // view.
  return nativeBridge{std::vector<std::uint8_t>(bridge.bytes().begin(), bridge.bytes().end()),
                      std::move(model)};
}

Result<nativeBridge> verifyWindowsNativeContent(const Context& ctx, io::Reader& file,
                                                const std::function<Result<std::uint64_t>()>& sizeNow,
                                                const Artifact& artifact, const Manifest& manifest,
                                                crypto::Sha256Pipeline* pipeline) {
  const auto bytes = static_cast<std::uint64_t>(artifact.bytes);
  HeldExecutable held = ZORV_TRY(readWhole(ctx, file, bytes, pipeline));
  // The size is taken again after the read, so a file that grew or shrank meanwhile is refused
  // even when the digest of the bytes read matches.
  Result<std::uint64_t> size = sizeNow();
  if (!size || *size != bytes || held.sha256 != artifact.sha256) {
    return fail("Windows native executable checksum/size differs");
  }
  // The checks read the held copy, the same bytes that were hashed, so rawBytes hands out views
  // into it instead of copies.
  io::BytesReaderAt reader(held.content.bytes());
  return InspectWindowsNativeBridge(reader, manifest.windowsNativeBridgeIdentity());
}

Result<nativeBridge> verifyWindowsNativeArtifact(const Context& ctx, const std::string& filename,
                                                 const Artifact& artifact, const Manifest& manifest,
                                                 crypto::Sha256Pipeline* pipeline) {
  fs::File f = ZORV_TRY(openPresentationAsset(filename, artifact));
  io::FdReader reader(f.fd(), filename);
  // The size comes from the opened descriptor, not the path, so it describes the file being read.
  auto sizeNow = [&f]() -> Result<std::uint64_t> {
    fs::FileInfo info = ZORV_TRY(f.stat());
    return info.size;
  };
  return verifyWindowsNativeContent(ctx, reader, sizeNow, artifact, manifest, pipeline);
}

}  // namespace zorv::presentation
