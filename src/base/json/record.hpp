#pragma once

// Records and their JSON form. Each record type declares its fields once, in
// a table next to the struct; encoding, strict decoding and plain decoding are
// generic over that table.
//
//   struct Peer {
//     std::string name;
//     std::optional<bool> online;      // absent, false and true are three things
//     std::vector<std::string> tags;
//     std::optional<std::vector<std::string>> roles;  // null when absent, [] when empty
//     Base base;                       // another record, written inline
//   };
//   constexpr auto jsonFields(json::Tag<Peer>) {
//     using namespace json;
//     return record<Peer>("Peer",
//                         field("name", &Peer::name),                 // always written
//                         field("online", &Peer::online, omitEmpty),  // left out when absent
//                         field("tags", &Peer::tags, omitEmpty),      // left out when empty
//                         field("roles", &Peer::roles),               // null when absent
//                         embed(&Peer::base));
//   }
//
//   std::string text = json::encode(peer);           // or encode(peer, true): indented
//   Status st = json::decodeStrict(bytes, peer);     // the engine of strictJSON
//   Status st = json::decodePlain(bytes, peer, json::PlainOptions().refuseUnknown());
//
// `jsonFields` is found by argument-dependent lookup: declare it in the
// record's namespace. The name given to record() is the record's type name
// in decoding errors. A record is never "empty": wrap it in std::optional to
// leave it out.
//
// Member kinds: std::string, bool, Int, integers of every width, double,
// std::vector<T>, std::map<std::string, T> (keys written in byte order),
// std::optional<T>, records, RawJSON, Bytes (padded standard base64), and
// any type with a Codec specialization. Options: required (the default:
// always written; an absent optional is written as null) or omitEmpty (left
// out when empty: empty text, 0, false, an empty list or map, an absent
// optional).
//
// A record may carry a decode hook, record<T>(...).withDecodeHook(&fn), with
// fn: Status(std::string_view raw, T& out). It replaces the table-driven
// decoding of T wherever T is decoded, strictly read documents included, and
// gets T's raw bytes ("null" too, unless T sits in an optional). Inside the
// hook, decodePlain(raw, out, PlainOptions().ignoreOwnHook()) decodes T's own
// fields.
//
// Decoding errors: "json: unknown field \"x\"" (the key quoted as Go's %q
// quotes it) and "json: cannot unmarshal
// <kind> into <Record>.<key>.<key> of type <type>" (kind: string, number,
// bool, array, object; type as Go spells it: string, bool, int (Int), int64,
// int32, uint32, float64, []string, map[string]string, []uint8 for Bytes, or
// a record's name). A value that is not inside a record reads "into value of
// type <type>". `null` leaves a record or scalar untouched and makes a list,
// map or optional absent. Decoding recurses along the declared types only;
// values that no type describes are skipped iteratively.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/tokenizer.hpp"
#include "base/json/writer.hpp"

namespace zorv::json {

// A member's JSON text kept as it was read. Empty (never set) is written as
// null and counts as empty.
class RawJSON {
 public:
  RawJSON() = default;
  // Refuses bytes that are not exactly one valid JSON value.
  static Result<RawJSON> parse(std::string_view bytes);

  [[nodiscard]] std::string_view bytes() const { return bytes_; }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;

 private:
  friend struct RawAccess;
  std::string bytes_;
};

// The system's integer: 64 bits wide, and "int" in decoding errors. A
// document's plain "integer" members are Int; std::int64_t stays for the
// members a document calls 64-bit ("int64"), and the narrower types for the
// ones it calls 32-bit. Int is long long so that it is a type of its own
// beside std::int64_t (long), which is what lets the two names differ.
using Int = long long;
static_assert(sizeof(Int) == 8 && !std::same_as<Int, std::int64_t>,
              "Int must be a 64-bit type distinct from std::int64_t");

// Byte strings, written as padded standard base64.
using Bytes = std::vector<std::uint8_t>;

template <class T>
struct Tag {};

enum class Opt : std::uint8_t { required, omitEmpty, omitEmptyValue };
inline constexpr Opt required = Opt::required;
inline constexpr Opt omitEmpty = Opt::omitEmpty;
// For an optional member: left out when absent and also when its value is
// empty, while reading still tells an absent member from an empty one.
inline constexpr Opt omitEmptyValue = Opt::omitEmptyValue;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Opt opt;
};

template <class C, class M>
struct Embedded {
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Opt opt = Opt::required) {
  return {key, member, opt};
}

template <class C, class M>
constexpr Embedded<C, M> embed(M C::*member) {
  return {member};
}

namespace detail {
template <std::size_t I, class F>
struct FieldSlot {
  F value;
};
template <class Indices, class... F>
struct FieldSlots;
// A record's fields side by side. Every record header builds one at parse
// time; std::tuple's constructor constraints made that the largest share of
// compiling any source that includes many record types.
template <std::size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  template <class Fn>
  constexpr void each(Fn&& fn) const {
    fn(static_cast<const FieldSlot<I, F>&>(*this).value...);
  }
};
}  // namespace detail

template <class... F>
using FieldList = detail::FieldSlots<std::index_sequence_for<F...>, F...>;

template <class T, class... F>
struct Record {
  using Hook = Status (*)(std::string_view raw, T& out);
  std::string_view name;
  FieldList<F...> fields;
  Hook hook = nullptr;
  // Set with the hook: comparing the address of a function with external
  // linkage against null is no constant expression, so the decoder's choice
  // at compile time looks at this flag instead.
  bool hooked = false;

  constexpr Record withDecodeHook(Hook h) const {
    Record r = *this;
    r.hook = h;
    r.hooked = true;
    return r;
  }
};

template <class T, class... F>
constexpr Record<T, F...> record(std::string_view name, F... fields) {
  return {name, FieldList<F...>{{fields}...}, nullptr, false};
}

// The extension point for a scalar type of another package. Specialize with:
//   static constexpr std::string_view typeName;        // in errors
//   static void write(Writer& w, const T& v);
//   static Status read(TokenKind kind, std::string_view text, T& out);
//   static bool isEmpty(const T& v);                   // optional
// read() gets the unescaped text of a string, the raw token otherwise; it is
// never called for null or for an object or array. It returns ErrWrongKind()
// to have the caller report the usual "cannot unmarshal" error.
template <class T>
struct Codec;

// Returned by a Codec's read() for a value of the wrong JSON kind.
const Error& ErrWrongKind();

// Built fluently: PlainOptions().refuseUnknown().onlySpaceAfter("trailing x").
struct PlainOptions {
  // Refuse a key that names no field, at every level of declared records.
  bool unknownRefused = false;
  // When set, only white space may follow the value; anything else fails with
  // this text. When not set, nothing after the value is read.
  std::optional<std::string> trailingError;
  // For a type's own decode hook: decode its fields through the table.
  bool ownHookIgnored = false;
  // Raw members keep a repeated key, for a caller that walks their text
  // with its own refusal of one.
  bool rawDuplicatesKept = false;

  PlainOptions refuseUnknown() const {
    PlainOptions o = *this;
    o.unknownRefused = true;
    return o;
  }
  PlainOptions onlySpaceAfter(std::string error) const {
    PlainOptions o = *this;
    o.trailingError = std::move(error);
    return o;
  }
  PlainOptions ignoreOwnHook() const {
    PlainOptions o = *this;
    o.ownHookIgnored = true;
    return o;
  }
  PlainOptions keepRawDuplicates() const {
    PlainOptions o = *this;
    o.rawDuplicatesKept = true;
    return o;
  }
};

template <class T>
std::string encode(const T& v, bool indent = false);
template <class T>
void write(Writer& w, const T& v);

// One value, duplicate members refused at every level ("duplicate JSON
// property"), keys matched exactly, undeclared keys refused at every level
// of declared records, numbers that must fit their member exactly, and only
// white space afterwards ("trailing JSON content"). On failure `out` holds
// partial content.
template <class T>
Status decodeStrict(std::string_view bytes, T& out);

// One value, keys matched exactly and else by simple case folding; a
// repeated key is decoded again into the same member, but a raw member
// holding a repeated key is refused ("duplicate JSON property") unless the
// options keep it. An input that ends before the value does gives
// "unexpected end of JSON input".
template <class T>
Status decodePlain(std::string_view bytes, T& out, const PlainOptions& options = {});

}  // namespace zorv::json

#include "base/json/record_impl.hpp"
