// The line recipes, the telemetry monitoring channel and the variable tree
// catalogs: the optional families checked right after the feature names.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text/unicode.hpp"
#include "core/native/rules.hpp"

namespace zorv::native {

namespace {

// Compiled once and only read afterwards: the one object parses share.
bool recipeIdValid(std::string_view id) {
  // FullMatch requires the whole id to match, so an accepted id is 1 to 120 characters and starts
  // with a lowercase ASCII letter; an empty id fails.
  static const re2::RE2 pattern("[a-z][A-Za-z0-9._-]{0,119}");
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern);
}

// Holds a view into the recipe's own id, so a key stays valid only while md.lineRecipes is alive.
// The defaulted equality compares the line and the id text, which lets the same id appear on two
// lines.
struct recipeKey {
  json::Int line = 0;
  std::string_view id;
  friend bool operator==(const recipeKey&, const recipeKey&) = default;
};

// Mixes the id hash and the line hash with a factor of 31. Keys that collide are still told apart
// by operator==.
struct RecipeKeyHash {
  std::size_t operator()(const recipeKey& k) const {
    return std::hash<std::string_view>()(k.id) * 31 + std::hash<json::Int>()(k.line);
  }
};

// Hashes a (machineId, recipeId) pair the same way, so a target pair can be looked up in one
// unordered set.
struct TargetKeyHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    return std::hash<std::string_view>()(k.first) * 31 + std::hash<std::string_view>()(k.second);
  }
};

// Accepts exactly 64 characters from 0-9a-f. Uppercase hex or a 63-character string returns false.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool catalogIdValid(std::string_view id) {
  // The explicit length 5 keeps the NUL in the forbidden set; a plain literal would end at the NUL
  // and drop it. An id is also rejected if trimSpace would change it, for example " a".
  return !id.empty() && id.size() <= 128 && text::trimSpace(id) == id &&
         id.find_first_of(std::string_view("/\\?#\0", 5)) == std::string_view::npos;
}

// Used for array indices, which must fit a signed 32-bit value even though json::Int is wider.
bool int32Range(json::Int v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Catalogs must exist and number at most 4096. A variable may have only one catalog, and only
// array catalogs may list indices: at most 20000, each in int32 range. Order is not checked here,
// unlike the variable tree catalogs.
Status checkMonitoringCatalogs(const Metadata& md) {
  if (!md.monitoringCatalogs || md.monitoringCatalogs->size() > 4096) {
    return fail("bounded monitoring catalog metadata required");
  }
  std::unordered_set<json::Int> variables;
  for (const MonitoringCatalog& c : *md.monitoringCatalogs) {
    if (!indexIn(c.variable, json::Int{4096}) || variables.contains(c.variable) ||
        !indexIn(c.machine, md.machines.size()) || !catalogIdValid(c.id) || c.indices.size() > 20000 ||
        (!c.isArray && !c.indices.empty())) {
      return fail("invalid native monitoring catalog scope");
    }
    variables.insert(c.variable);
    // Reset for each catalog: index 5 may appear in two catalogs but not twice in one.
    std::unordered_set<json::Int> seen;
    for (json::Int index : c.indices) {
      if (!int32Range(index) || !seen.insert(index).second) return fail("invalid monitored array indices");
    }
  }
  return ok();
}

// Requires this layout for monitoringRequest: request of R bytes at 0, an 8-byte revision at R,
// catalog_count at R+8, catalog_overflow at R+12, then 128 catalog entries of 8 bytes each at
// R+16. The total is R+16+1024 = R+1040. For example, R=64 gives offsets 64, 72, 76 and 80, and a
// size of 1104.
Status checkMonitoringEnvelope(const Metadata& md) {
  const json::Int r = sizeOf(md, "request");
  const json::Int catalog = sizeOf(md, "monitoringCatalog");
  const Member revision = memberOf(md, "monitoringRequest", "revision");
  const Member count = memberOf(md, "monitoringRequest", "catalog_count");
  const Member overflow = memberOf(md, "monitoringRequest", "catalog_overflow");
  const Member request = memberOf(md, "monitoringRequest", "request");
  const Member catalogs = memberOf(md, "monitoringRequest", "catalogs");
  // mul yields no value on overflow, and then the catalogs entry counts as a mismatch instead of
  // comparing a wrapped size.
  const std::optional<json::Int> catalogsBytes = mul(128, catalog);
  const struct {
    std::string_view name;
    bool matches;
  } sizes[] = {{"revision", revision.bytes == 8},
               {"catalog_count", count.bytes == 4},
               {"catalog_overflow", overflow.bytes == 4},
               {"request", request.bytes == r},
               {"catalogs", catalogsBytes && catalogs.bytes == *catalogsBytes}};
  // Only the first mismatching member is named in the failure.
  for (const auto& s : sizes) {
    if (!s.matches) return fail(fmt::format("monitoring request ABI mismatch: {}", s.name));
  }
  const Member variable = memberOf(md, "monitoringCatalog", "variable");
  const Member index = memberOf(md, "monitoringCatalog", "index");
  // Each catalog entry must be exactly 8 bytes, holding variable (4 bytes) then index (4 bytes).
  // That fixes catalogsBytes at 1024.
  if (request.offset != 0 || catalog != 8 || variable.bytes != 4 || index.bytes != 4) {
    return fail("invalid monitoring scope ABI");
  }
  // r <= 0 rejects an empty or negative request size. add guards the sum before it is compared
  // with the struct size.
  const std::optional<json::Int> envelope = add(r, 1040);
  if (r <= 0 || !envelope || sizeOf(md, "monitoringRequest") != *envelope || variable.offset != 0 ||
      index.offset != 4) {
    return fail("invalid monitoring envelope size");
  }
  // R + 1040 fits, so every offset below does too.
  const struct {
    std::string_view name;
    json::Int offset;
    json::Int expected;
  } offsets[] = {{"revision", revision.offset, r},
                 {"catalog_count", count.offset, r + 8},
                 {"catalog_overflow", overflow.offset, r + 12},
                 {"catalogs", catalogs.offset, r + 16}};
  for (const auto& o : offsets) {
    if (o.offset != o.expected) return fail(fmt::format("monitoring envelope offset mismatch: {}", o.name));
  }
  return ok();
}

}  // namespace

Status validateLineRecipeMetadata(bool required, const Metadata& md) {
  // The capability flag must agree with the data: required with no recipes fails, and recipes
  // without the flag fail too.
  if (required != !md.lineRecipes.empty() || md.lineRecipes.size() > 6400) {
    return fail("invalid native line recipe capability");
  }
  std::unordered_map<std::string_view, json::Int> machineLines;
  // If two machines share an id, the later machine's line wins.
  for (const Machine& m : md.machines) machineLines.insert_or_assign(m.id, m.line);
  std::unordered_set<recipeKey, RecipeKeyHash> recipes;
  for (const nativeLineRecipe& r : md.lineRecipes) {
    if (!indexIn(r.line, md.lines.size()) || !recipeIdValid(r.id) || r.targets.empty() ||
        r.targets.size() > 200) {
      return fail("invalid native line recipe definition");
    }
    if (!recipes.insert(recipeKey{r.line, r.id}).second)
      return fail("duplicate native line recipe definition");
    std::unordered_set<std::pair<std::string_view, std::string_view>, TargetKeyHash> targets;
    for (const engine::LineRecipeTarget& t : r.targets) {
      if (t.machineId.empty() || t.machineId.size() > 120 || t.machineId.find('\0') != std::string::npos ||
          !recipeIdValid(t.recipeId) || !targets.emplace(t.machineId, t.recipeId).second) {
        return fail("invalid native line recipe target");
      }
      // A target naming an unknown machine id passes. Only a known machine on a different line is
      // rejected.
      auto machine = machineLines.find(t.machineId);
      if (machine != machineLines.end() && machine->second != r.line) {
        return fail("native line recipe target outside its line");
      }
    }
  }
  return ok();
}

Status validateTelemetryMonitoring(const Metadata& md, bool required, const FeatureSet& f) {
  const Member sampleValid = memberOf(md, "sample", "monitoring_valid_until_ms");
  const Member rowValid = memberOf(md, "recipeRow", "monitoring_valid_until_ms");
  // Without the feature, every trace of monitoring must be absent: binding, catalogs, both
  // valid-until fields and the request struct.
  if (!required) {
    if (md.telemetryMonitoring || md.monitoringCatalogs || sampleValid.bytes != 0 || rowValid.bytes != 0 ||
        sizeOf(md, "monitoringRequest") != 0) {
      return fail("monitoring ABI requires its explicit feature and qualified binding");
    }
    return ok();
  }
  // Null when the binding is absent. The next condition tests it before anything is dereferenced.
  const TelemetryMonitoringBinding* binding = md.telemetryMonitoring ? &*md.telemetryMonitoring : nullptr;
  if (md.protocol != 34 || !f.has(kPageScopedTelemetry) || sampleValid.bytes != 8 || rowValid.bytes != 8 ||
      !binding || binding->formatVersion != 1 || binding->feature != kTelemetryMonitoring) {
    return fail("native telemetry monitoring requires qualified protocol34 metadata");
  }
  // Both valid-until fields must be the last 8 bytes of their structs: 128+8 = 136 and 112+8 =
  // 120.
  if (sizeOf(md, "sample") != 136 || sampleValid.offset != 128 || sizeOf(md, "recipeRow") != 120 ||
      rowValid.offset != 112) {
    return fail("native monitoring sample/row ABI is incompatible");
  }
  for (const std::string* digest :
       {&binding->engineId, &binding->abiId, &binding->modelSHA256, &binding->compilerWitnessSHA256}) {
    if (!lowerHex64(*digest)) return fail("native monitoring identity is not an exact SHA256");
  }
  // Catalog contents are checked before the envelope layout.
  ZORV_TRY(checkMonitoringCatalogs(md));
  return checkMonitoringEnvelope(md);
}

Status validateVariableCatalogs(bool required, const Metadata& md) {
  if (!required) {
    if (md.variableCatalogs) return fail("variable tree metadata requires its explicit capability");
    return ok();
  }
  // The 4096 bound matches the variable index range, so there are at most one catalog per variable
  // slot.
  if (md.protocol != 34 || !md.variableCatalogs || md.variableCatalogs->size() > 4096) {
    return fail("variable tree requires bounded protocol34 metadata");
  }
  std::unordered_set<json::Int> variables;
  json::Int candidateCount = 0;
  json::Int candidateBytes = 0;
  for (const VariableCatalog& c : *md.variableCatalogs) {
    if (!indexIn(c.variable, json::Int{4096}) || variables.contains(c.variable) ||
        !indexIn(c.machine, md.machines.size()) || !indexIn(c.widget, md.counts.widgets) ||
        !catalogIdValid(c.id) || c.read.size() > 128) {
      return fail("invalid variable tree catalog scope");
    }
    variables.insert(c.variable);
    if ((!c.isArray && !c.indices.empty()) || c.indices.size() > 100000) {
      return fail("invalid variable tree index shape");
    }
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
      // Indices must be strictly increasing, which rules out both duplicates and disorder. For
      // example, [1,3,3] fails at i=2 and [3,1] fails at i=1.
      if (!int32Range(c.indices[i]) || (i > 0 && c.indices[i] <= c.indices[i - 1])) {
        return fail("unsupported or duplicate variable tree index");
      }
    }
    for (const auto& list : c.read) {
      if (list.size() > 128) return fail("variable tree permission budget exceeded");
      for (const std::string& p : list) {
        // Each permission is 1 to 128 bytes of valid UTF-8 with no NUL. Lists are capped at 128
        // entries, and there are at most 128 lists.
        if (p.empty() || p.size() > 128 || !text::validUtf8(p) || p.find('\0') != std::string::npos) {
          return fail("invalid variable tree permission");
        }
      }
    }
    for (const std::string& candidate : c.candidates) {
      // Both budgets accumulate across all catalogs, not per catalog. The test runs after
      // incrementing, so the 100001st candidate overall fails, as does any candidate that pushes
      // the total past 16777216 bytes.
      ++candidateCount;
      candidateBytes += countOf(candidate.size());
      if (!text::validUtf8(candidate) || candidate.find('\0') != std::string::npos ||
          candidate.size() > 8192 || candidateCount > 100000 || candidateBytes > 16777216) {
        return fail("variable tree search shape budget exceeded");
      }
    }
  }
  return ok();
}

}  // namespace zorv::native
