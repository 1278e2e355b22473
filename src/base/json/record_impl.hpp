/*
 * Implements the table-driven JSON codec declared in record.hpp. For decoding, read() chooses a
 * reader at compile time from the member type: codec, record with or without a hook, raw text,
 * optional, base64 bytes, list, map or scalar. Record readers match each key against the field
 * table through readMember, and a failing reader returns false so that its callers add their keys
 * on the way out. Encoding follows the same type order through write(), with writeOne applying the
 * omit options to each field. decodeStrict and decodePlain set the decoder options and the checks
 * made before and after the walk.
 */
#pragma once

// The generic engine behind record.hpp; include record.hpp instead.

namespace zorv::json {

// Lets the decoder set a RawJSON's text; RawJSON names it as a friend.
struct RawAccess {
  static std::string& bytes(RawJSON& r) { return r.bytes_; }
};

namespace detail {

template <class T>
concept HasFields = requires {
  jsonFields(Tag<T>{});
};

// Each record's table, evaluated once as a constant for its type.
template <class T>
inline constexpr auto kTable = jsonFields(Tag<T>{});

template <class T>
concept HasCodec = requires {
  Codec<T>::typeName;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

std::string integerTypeName(bool isSigned, std::size_t size);
bool parseInteger(std::string_view raw, std::int64_t& out);
bool parseUnsigned(std::string_view raw, std::uint64_t& out);
bool parseFloat(std::string_view raw, double& out);
bool decodeBase64(std::string_view text, Bytes& out);
std::string encodeBase64(const Bytes& b);

template <class T>
std::string typeName() {
  // The checks run in the same order as in read and write. A Codec wins over everything else. Int
  // comes before the general integer case, so long long reads "int" while std::int64_t reads
  // "int64". Bytes, a vector of uint8_t, comes out as "[]uint8".
  if constexpr (HasCodec<T>) {
    return std::string(Codec<T>::typeName);
  } else if constexpr (HasFields<T>) {
    return std::string(kTable<T>.name);
  } else if constexpr (std::same_as<T, RawJSON>) {
    return "json.RawMessage";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::same_as<T, Int>) {
    return "int";
  } else if constexpr (Integer<T>) {
    return integerTypeName(std::is_signed_v<T>, sizeof(T));
  } else if constexpr (std::same_as<T, double>) {
    return "float64";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

struct DecodeOptions {
  bool fold = false;
  bool refuseUnknown = false;
  // A raw member is decoded again later, by readers that may not agree on
  // which of two equal keys counts; the strict reader has refused them
  // already, before its walk.
  bool refuseRawDuplicates = false;
};

// The state of one typed walk over a value that is already known to be
// valid JSON. The read functions return false at the first error; the path
// of keys is collected while they unwind.
class Decoder {
 public:
  Decoder(std::string_view input, DecodeOptions options) : tok_(input), options_(options) {}

  bool next(Token& t) { return tok_.next(t) || fail(tok_.err()); }
  // The raw bytes of the value that begins with `first`, consumed.
  bool rawValue(const Token& first, std::string_view& raw);
  [[nodiscard]] std::string text(const Token& t) const;
  [[nodiscard]] std::string_view raw(const Token& t) const { return tok_.raw(t); }
  [[nodiscard]] const DecodeOptions& options() const { return options_; }
  [[nodiscard]] std::size_t offset() const { return tok_.offset(); }

  bool skip(const Token& first) { return tok_.skipRest(first) || fail(tok_.err()); }
  bool typeError(TokenKind kind, std::string type);
  bool unknownField(std::string_view key);
  bool fail(Error err);
  void unwind(std::string_view key) { pathRev_.emplace_back(key); }
  // The error with the top record's name ("" when the top is no record).
  [[nodiscard]] Error error(std::string_view topRecord) const;

 private:
  Tokenizer tok_;
  DecodeOptions options_;
  std::optional<Error> err_;
  std::string kind_;
  std::string type_;
  std::vector<std::string> pathRev_;
};

template <class T>
bool read(Decoder& d, const Token& t, T& out);

enum class Match { notFound, done, failed };

template <class T>
Match readMember(Decoder& d, T& obj, std::string_view key, const Token& v, bool folded);

bool keyMatches(std::string_view declared, std::string_view key, bool folded);

template <class C, class M>
Match readOne(Decoder& d, C& obj, const Field<C, M>& f, std::string_view key, const Token& v, bool folded) {
  // The declared key is the one that unwinds into the error path, so a folded match reports the
  // table's spelling.
  if (!keyMatches(f.key, key, folded)) return Match::notFound;
  if (read(d, v, obj.*f.member)) return Match::done;
  d.unwind(f.key);
  return Match::failed;
}

template <class C, class M>
Match readOne(Decoder& d, C& obj, const Embedded<C, M>& e, std::string_view key, const Token& v,
              bool folded) {
  // An embedded record's fields are matched as if they were declared in the enclosing record.
  return readMember(d, obj.*e.member, key, v, folded);
}

template <class T>
Match readMember(Decoder& d, T& obj, std::string_view key, const Token& v, bool folded) {
  Match m = Match::notFound;
  // Fields are tried in declaration order and the first result other than notFound is kept; the
  // fields after it are not tried.
  kTable<T>.fields.each([&](const auto&... f) {
    ((m = (m == Match::notFound ? readOne(d, obj, f, key, v, folded) : m)), ...);
  });
  return m;
}

template <class T>
bool readFields(Decoder& d, const Token& t, T& out) {
  if (t.kind == TokenKind::null) return true;
  if (t.kind != TokenKind::objectBegin) return d.typeError(t.kind, typeName<T>());
  Token k;
  Token v;
  while (d.next(k) && k.kind != TokenKind::objectEnd) {
    const std::string key = d.text(k);
    if (!d.next(v)) return false;
    Match m = readMember(d, out, key, v, false);
    // An exact match anywhere in the table beats a folded one: with fields Name and name declared
    // in that order, the key name goes to name.
    if (m == Match::notFound && d.options().fold) m = readMember(d, out, key, v, true);
    if (m == Match::failed) return false;
    // An undeclared key is refused, or else its whole value is skipped so that the next key is
    // read in place.
    if (m == Match::notFound) {
      if (d.options().refuseUnknown) return d.unknownField(key);
      if (!d.skip(v)) return false;
    }
  }
  // True only when the closing brace was reached.
  return k.kind == TokenKind::objectEnd;
}

template <class T>
bool readScalar(Decoder& d, const Token& t, T& out) {
  if constexpr (std::same_as<T, std::string>) {
    if (t.kind != TokenKind::string) return d.typeError(t.kind, "string");
    out = d.text(t);
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    if (t.kind != TokenKind::trueValue && t.kind != TokenKind::falseValue) return d.typeError(t.kind, "bool");
    out = t.kind == TokenKind::trueValue;
    return true;
  } else if constexpr (Integer<T>) {
    if (t.kind != TokenKind::number) return d.typeError(t.kind, typeName<T>());
    if constexpr (std::is_signed_v<T>) {
      // Signed values are parsed at 64 bits and then range-checked: 3000000000 into an int32
      // member fails as int32, and 1.5 fails the whole-number check.
      std::int64_t v = 0;
      if (!parseInteger(d.raw(t), v) || v < std::numeric_limits<T>::min() ||
          v > std::numeric_limits<T>::max()) {
        return d.typeError(t.kind, typeName<T>());
      }
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!parseUnsigned(d.raw(t), v) || v > std::numeric_limits<T>::max())
        return d.typeError(t.kind, typeName<T>());
      out = static_cast<T>(v);
    }
    return true;
  } else {
    static_assert(std::same_as<T, double>, "no JSON form for this member type");
    double v = 0;
    // A token that is not a number fails in the same condition as a number out of range; both
    // report the token's kind.
    if (t.kind != TokenKind::number || !parseFloat(d.raw(t), v) ||
        std::fabs(v) > static_cast<double>(std::numeric_limits<T>::max())) {
      return d.typeError(t.kind, typeName<T>());
    }
    out = static_cast<T>(v);
    return true;
  }
}

template <class T>
bool readCodec(Decoder& d, const Token& t, T& out) {
  if (t.kind == TokenKind::null) return true;
  // A codec never sees null, which leaves the value untouched, nor an object or array, which is
  // refused here.
  if (t.kind == TokenKind::objectBegin || t.kind == TokenKind::arrayBegin)
    return d.typeError(t.kind, typeName<T>());
  const std::string text = t.kind == TokenKind::string ? d.text(t) : std::string(d.raw(t));
  Status st = Codec<T>::read(t.kind, text, out);
  if (st) return true;
  // ErrWrongKind becomes the usual cannot unmarshal error with its key path. Any other codec error
  // goes out as it is, and error() returns it without a path.
  if (is(st.error(), ErrWrongKind())) return d.typeError(t.kind, typeName<T>());
  return d.fail(std::move(st).error());
}

template <class T>
bool readHooked(Decoder& d, const Token& t, T& out) {
  std::string_view raw;
  // The hook gets the value's raw bytes, null included, once the tokenizer is past them; its error
  // is reported unchanged.
  if (!d.rawValue(t, raw)) return false;
  Status st = kTable<T>.hook(raw, out);
  return st || d.fail(std::move(st).error());
}

template <class T>
bool readList(Decoder& d, const Token& t, T& out) {
  if (t.kind == TokenKind::null) {
    out.clear();
    return true;
  }
  if (t.kind != TokenKind::arrayBegin) return d.typeError(t.kind, typeName<T>());
  // Cleared first, so a repeated key in plain decoding replaces the list instead of appending to
  // it. On failure the list keeps the elements read so far.
  out.clear();
  Token e;
  while (d.next(e) && e.kind != TokenKind::arrayEnd) {
    // The element's index is not unwound, so the error path names only the list's key.
    if (!read(d, e, out.emplace_back())) return false;
  }
  return e.kind == TokenKind::arrayEnd;
}

template <class T>
bool readMap(Decoder& d, const Token& t, T& out) {
  if (t.kind == TokenKind::null) {
    out.clear();
    return true;
  }
  if (t.kind != TokenKind::objectBegin) return d.typeError(t.kind, typeName<T>());
  Token k;
  Token v;
  while (d.next(k) && k.kind != TokenKind::objectEnd) {
    std::string key = d.text(k);
    // Each value is decoded into a fresh temporary, so a value that fails never enters the map.
    // Existing entries not named in the object stay, and a repeated key keeps its last value.
    typename T::mapped_type value{};
    if (!d.next(v)) return false;
    if (!read(d, v, value)) {
      // The map key joins the path: a bad value under env in labels reads labels.env.
      d.unwind(key);
      return false;
    }
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return k.kind == TokenKind::objectEnd;
}

template <class T>
bool read(Decoder& d, const Token& t, T& out) {
  if constexpr (HasCodec<T>) {
    return readCodec(d, t, out);
  } else if constexpr (HasFields<T>) {
    if constexpr (kTable<T>.hooked) {
      return readHooked(d, t, out);
    } else {
      return readFields(d, t, out);
    }
  } else if constexpr (std::same_as<T, RawJSON>) {
    std::string_view raw;
    if (!d.rawValue(t, raw)) return false;
    if (d.options().refuseRawDuplicates) {
      Tokenizer dup(raw);
      // Only plain decoding sets this; strict decoding has already walked the whole input for
      // duplicates.
      if (Status st = rejectDuplicateKeys(dup); !st) return d.fail(st.error());
    }
    RawAccess::bytes(out).assign(raw);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (t.kind == TokenKind::null) {
      out.reset();
      return true;
    }
    // An existing value is decoded into rather than replaced, so a record inside it keeps the
    // members the input does not name.
    if (!out) out.emplace();
    return read(d, t, *out);
  } else if constexpr (std::same_as<T, Bytes>) {
    if (t.kind == TokenKind::null) {
      out.clear();
      return true;
    }
    if (t.kind != TokenKind::string || !decodeBase64(d.text(t), out))
      return d.typeError(t.kind, typeName<T>());
    return true;
  } else if constexpr (IsVector<T>::value) {
    return readList(d, t, out);
  } else if constexpr (IsMap<T>::value) {
    return readMap(d, t, out);
  } else {
    if (t.kind == TokenKind::null) return true;
    return readScalar(d, t, out);
  }
}

template <class T>
std::string_view topRecordName() {
  if constexpr (HasFields<T>) {
    return kTable<T>.name;
  } else {
    // An empty name makes error() use the "into value of type" form.
    return {};
  }
}

// Syntax and depth of the first value; an early end reads "unexpected end of
// JSON input".
Status checkFirstValue(std::string_view bytes);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::isEmpty(v); }) {
      return Codec<T>::isEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (HasFields<T>) {
    return false;
  } else if constexpr (std::same_as<T, RawJSON>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::same_as<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else {
    // Other scalars compare with their zero value: 0, false and 0.0, and also -0.0, since it
    // compares equal.
    return v == T{};
  }
}

template <class T>
void writeMembers(Writer& w, const T& v);

template <class C, class M>
void writeOne(Writer& w, const C& obj, const Field<C, M>& f) {
  const M& m = obj.*f.member;
  if (f.opt == Opt::omitEmpty && isEmpty(m)) return;
  if constexpr (IsOptional<M>::value) {
    // omitEmptyValue looks through the optional: an optional string holding "" is left out, where
    // omitEmpty would write it.
    if (f.opt == Opt::omitEmptyValue && (!m.has_value() || isEmpty(*m))) return;
  }
  w.key(f.key);
  write(w, m);
}

template <class C, class M>
void writeOne(Writer& w, const C& obj, const Embedded<C, M>& e) {
  // No key is written: the embedded record's members join the enclosing object.
  writeMembers(w, obj.*e.member);
}

template <class T>
void writeMembers(Writer& w, const T& v) {
  kTable<T>.fields.each([&](const auto&... f) { (writeOne(w, v, f), ...); });
}

}  // namespace detail

template <class T>
void write(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    Codec<T>::write(w, v);
  } else if constexpr (HasFields<T>) {
    w.beginObject();
    writeMembers(w, v);
    w.endObject();
  } else if constexpr (std::same_as<T, RawJSON>) {
    if (v.empty()) {
      w.null();
    } else {
      w.raw(v.bytes());
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (std::same_as<T, std::string>) {
    w.string(v);
  } else if constexpr (std::same_as<T, bool>) {
    w.boolean(v);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    // Signed integers go out through int64 and unsigned ones through uint64, whatever their width.
    w.int64(v);
  } else if constexpr (Integer<T>) {
    w.uint64(v);
  } else if constexpr (std::same_as<T, double>) {
    w.float64(v);
  } else if constexpr (std::same_as<T, Bytes>) {
    w.string(encodeBase64(v));
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) write(w, e);
    w.endArray();
  } else if constexpr (IsMap<T>::value) {
    w.beginObject();
    // std::map iterates in key order, which fixes the order of keys in the output.
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

template <class T>
std::string encode(const T& v, bool indent) {
  Writer w(indent);
  write(w, v);
  return w.take();
}

template <class T>
Status decodeStrict(std::string_view bytes, T& out) {
  {
    // The duplicate walk covers the whole input first, in its own scope, so a repeated key is
    // refused before any type error the typed walk would find.
    Tokenizer dup(bytes);
    ZORV_TRY(rejectDuplicateKeys(dup));
  }
  // No folding, and unknown keys are refused; raw members need no second duplicate check after the
  // walk above.
  detail::Decoder d(bytes, {.fold = false, .refuseUnknown = true});
  Token t;
  if (!d.next(t) || !detail::read(d, t, out)) return fail(d.error(detail::topRecordName<T>()));
  // Everything after the value must be white space: a value followed by x fails with "trailing
  // JSON content".
  if (!onlySpace(bytes.substr(d.offset()))) return fail("trailing JSON content");
  return ok();
}

template <class T>
Status decodePlain(std::string_view bytes, T& out, const PlainOptions& options) {
  // Syntax errors and an early end are caught before the typed walk, so the decoder reads a first
  // value already known to be well formed.
  ZORV_TRY(detail::checkFirstValue(bytes));
  detail::Decoder d(bytes, {.fold = true,
                            .refuseUnknown = options.unknownRefused,
                            .refuseRawDuplicates = !options.rawDuplicatesKept});
  Token t;
  bool done = d.next(t);
  if constexpr (detail::HasFields<T>) {
    // ignoreOwnHook bypasses only T's own hook at the top; a T nested inside is still decoded
    // through its hook.
    done = done && (options.ownHookIgnored ? detail::readFields(d, t, out) : detail::read(d, t, out));
  } else {
    done = done && detail::read(d, t, out);
  }
  if (!done) return fail(d.error(detail::topRecordName<T>()));
  if (options.trailingError && !onlySpace(bytes.substr(d.offset()))) return fail(*options.trailingError);
  return ok();
}

}  // namespace zorv::json
