/*
 * Checks create, update and delete requests against a fixed table of managed account collections,
 * and builds the digests and activation codes that go with them. ValidateMutation looks up the
 * collection's spec and checks the action and id. It then walks the spec's fields in table order
 * and builds a fresh value map: ids are converted through numberID, booleans must be real bools,
 * and texts are length-checked in UTF-16 units. A password is swapped for its bcrypt hash from
 * HashManagedPassword. Each refusal is an Error carrying a ManagementError with status 404 for an
 * unknown collection and 400 otherwise. NewActivation pairs a random code with a record that keeps
 * only its CredentialHash.
 */
#include "core/security/mutation.hpp"

#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/bcrypt.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/encoding.hpp"
#include "base/text/numbers.hpp"
#include "base/text/unicode.hpp"

namespace zorv::security {

namespace {

enum class Kind { text, password, id, boolean };

// One accepted request key. `max` is read only for text and password fields, so id and boolean
// entries carry 0.
struct fieldSpec {
  std::string_view name;
  std::string_view column;
  Kind kind;
  bool required;
  std::size_t max;  // UTF-16 units for text and password
};

struct collectionSpec {
  std::string_view table;
  std::string_view singular;
  std::vector<fieldSpec> fields;
  bool protectedRows;
};

// Built once, on the first call, as a function-local static. ValidateMutation finds a collection
// here by its request name, and the order of `fields` decides which failing field is reported.
const std::map<std::string_view, collectionSpec>& managedCollections() {
  static const std::map<std::string_view, collectionSpec> collections = {
      {"users",
       {"auth_users",
        "user",
        {{"name", "name", Kind::text, true, 64},
         {"username", "username", Kind::text, true, 64},
         {"email", "email", Kind::text, false, 64},
         {"groupId", "group_id", Kind::id, true, 0},
         {"password", "password", Kind::password, true, 64}},
        true}},
      {"groups", {"auth_groups", "group", {{"name", "name", Kind::text, true, 255}}, true}},
      {"permissions",
       {"auth_permissions",
        "permission",
        {{"code", "code", Kind::text, true, 255}, {"name", "name", Kind::text, true, 255}},
        false}},
      {"group-permissions",
       {"auth_group_permissions",
        "groupPermission",
        {{"groupId", "group_id", Kind::id, true, 0},
         {"permissionId", "permission_id", Kind::id, true, 0},
         {"value", "value", Kind::boolean, true, 0}},
        false}},
  };
  return collections;
}

// The message is copied into `text` before it is moved into the ManagementError, so the error's
// text and its Message hold the same string.
Error managementError(int status, std::string code, std::string message) {
  std::string text = message;
  return Error::attached(std::move(text), ManagementError{status, std::move(code), std::move(message)});
}

Error invalidField(std::string_view name) {
  return managementError(400, "validation_error", fmt::format("Campo non valido: {}", name));
}

// The largest integer a double holds exactly, with every smaller one.
constexpr double kMaxExactDouble = 9007199254740991.0;

}  // namespace

std::optional<std::int64_t> numberID(const RecordValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    if (*i > 0) return *i;
    return std::nullopt;
  }
  if (const auto* d = std::get_if<double>(&value)) {
    // Whole, positive and exact only: 3.0 gives 3, 3.5 fails trunc, and 9007199254740992.0 fails
    // the cap. NaN fails `> 0`, and infinity fails `<=`, so both fall through to nullopt.
    if (*d > 0 && *d <= kMaxExactDouble && std::trunc(*d) == *d) return static_cast<std::int64_t>(*d);
    return std::nullopt;
  }
  // Zero or negative parsed text is refused like any other failed parse, and strings and bools
  // never reach a conversion.
  if (const auto* n = std::get_if<DecimalNumber>(&value)) {
    auto parsed = text::parseSignedDecimal(n->text);
    if (parsed && *parsed > 0) return *parsed;
  }
  return std::nullopt;
}

Result<Mutation> ValidateMutation(std::string_view collection, const Mutation& mutation) {
  const auto& collections = managedCollections();
  auto it = collections.find(collection);
  if (it == collections.end()) return fail(managementError(404, "not_found", "Risorsa auth non trovata"));
  const std::string& action = mutation.action;
  // The comparison is exact and case-sensitive, so "Create" is refused.
  if (action != "create" && action != "update" && action != "delete") {
    return fail(managementError(400, "validation_error", "Operazione auth non valida"));
  }
  // Only update and delete need a positive id. A create keeps whatever id it came with, because
  // `out` is a copy.
  if (action != "create" && mutation.id <= 0) {
    return fail(managementError(400, "validation_error", "Identificatore auth non valido"));
  }
  Mutation out = mutation;
  out.values.clear();
  // A delete returns before any field is looked at, so any values it carried are dropped.
  if (action == "delete") return out;
  // The loop runs over the spec and not over the request, so unknown keys are silently dropped and
  // the first failing field in table order is the one reported.
  for (const auto& field : it->second.fields) {
    auto found = mutation.values.find(field.name);
    if (found == mutation.values.end()) {
      // A missing required field fails only on create. An update simply leaves absent fields out
      // of `out.values`.
      if (action == "create" && field.required) {
        return fail(managementError(400, "validation_error", fmt::format("Campo richiesto: {}", field.name)));
      }
      continue;
    }
    const RecordValue& v = found->second;
    switch (field.kind) {
      case Kind::id: {
        auto id = numberID(v);
        if (!id) return fail(invalidField(field.name));
        out.values.emplace(field.name, *id);
        break;
      }
      case Kind::boolean:
        if (!std::holds_alternative<bool>(v)) return fail(invalidField(field.name));
        out.values.emplace(field.name, v);
        break;
      case Kind::text:
      case Kind::password: {
        const auto* s = std::get_if<std::string>(&v);
        // The length counts UTF-16 units, not bytes: 32 four-byte characters are 64 units and pass
        // a max of 64, while 33 are 66 and fail. An empty string is refused for a required field
        // on update as well as create.
        if (s == nullptr || text::utf16Length(*s) > field.max || (field.required && s->empty())) {
          return fail(invalidField(field.name));
        }
        if (field.kind == Kind::text) {
          out.values.emplace(field.name, *s);
        } else {
          // ZORV_TRY makes a bcrypt failure fail the whole validation.
          out.values.emplace(field.name, ZORV_TRY(HashManagedPassword(*s)));
        }
        break;
      }
    }
  }
  return out;
}

Result<std::string> HashManagedPassword(std::string_view password) {
  return crypto::bcryptHash(encoding::bytesOf(password), 10);
}

std::string CredentialHash(std::string_view text) {
  auto sum = crypto::sha256(text);
  return encoding::hexEncode(sum);
}

Result<std::pair<PanelActivation, std::string>> NewActivation(std::string_view panelId, int minutes,
                                                              time::Instant now) {
  std::array<std::uint8_t, 4> random{};
  ZORV_TRY(crypto::randomBytes(random));
  // Four random bytes, each printed as two upper-case hex digits, give the 8-character code.
  std::string code = fmt::format("{:02X}{:02X}{:02X}{:02X}", random[0], random[1], random[2], random[3]);
  PanelActivation a;
  a.id = encoding::newUuid();
  a.panelId = std::string(panelId);
  // Only the SHA-256 hex of the code goes into the record. The plain code leaves only as the
  // pair's second member.
  a.codeHash = CredentialHash(code);
  a.expiresAt = now + std::chrono::minutes(minutes);
  a.createdAt = now;
  return std::pair{std::move(a), std::move(code)};
}

}  // namespace zorv::security
