/*
 * Parses compiled native metadata and rejects it unless every rule in a fixed chain of 28 steps
 * holds. ParseMetadata fills one ParseState and runs each step over it in table order. The size
 * check comes first, then a strict JSON decode into Metadata, then the feature-count bound, then
 * acceptance of feature names into a FeatureSet. The remaining steps cross-check that metadata
 * against those features. The first failing step's status is returned; otherwise the decoded
 * Metadata is moved out. The exported helpers look up ABI struct layouts and members, and test
 * signal ids and permission names against sets built from the metadata.
 */
#include "core/native/metadata.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/native/rules.hpp"

namespace zorv::native {

namespace {

// Upper bound of 4 MiB; checkSize rejects empty input and anything longer.
constexpr std::size_t kMaxMetadataBytes = 4 * 1024 * 1024;

// What the steps share within one call; nothing outlives it.
struct ParseState {
  // A view of the caller's buffer, which must stay alive until ParseMetadata returns.
  std::string_view bytes;
  Metadata md;
  // Recorded by decode but not acted on there, so a bad identity is reported at step 12, after the
  // feature checks.
  bool identityValid = false;
  // Filled by acceptFeatureNames at step 4; steps 1 to 3 always see it empty.
  FeatureSet features;

  [[nodiscard]] bool has(std::string_view name) const { return features.has(name); }
};

// Sixteen hex digits of either case with a value other than 0; written out
// because number parsers accept signs, prefixes and leading blanks.
bool identityValid(std::string_view text) {
  // Exactly 16 characters, all hex digits, with at least one digit other than '0'. "00ab" fails on
  // length; a 16-character string containing 'g' fails on the digit test.
  if (text.size() != 16) return false;
  bool nonZero = false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    if (c != '0') nonZero = true;
  }
  return nonZero;
}

// Only these eight raise the bound, each once however often it is named.
constexpr std::array<std::string_view, 8> kBoundRaisers = {kTelemetryMonitoring,
                                                           kAlarmConfigurationWidgets,
                                                           kHistoryMappingSelection,
                                                           kVariableListMemberTree,
                                                           kRecipeSnapshotEdit,
                                                           kLinePages,
                                                           kLineRecipes,
                                                           kRuntimeVariables};

// Chooses the error message for each feature name; every group except plain may be named only at
// protocol 34.
enum class Group : std::uint8_t { operatorChannel, widgetLayout, internalState, chartExtension, plain };

// Built once on first call. A name missing from this map is an unsupported feature.
const std::unordered_map<std::string_view, Group>& featureGroups() {
  static const std::unordered_map<std::string_view, Group> groups = {
      {kAlarmConfigurationWidgets, Group::operatorChannel},
      {kHistoryMappingSelection, Group::operatorChannel},
      {kRecipeSnapshotEdit, Group::operatorChannel},
      {kLinePages, Group::operatorChannel},
      {kLineRecipes, Group::operatorChannel},
      {kRuntimeVariables, Group::operatorChannel},
      {kBuilderImageAnchors, Group::widgetLayout},
      {kPersonalWidgetLayout, Group::widgetLayout},
      {kInternalVariables, Group::internalState},
      {kInternalComposites, Group::internalState},
      {kMaintainedStateButtons, Group::internalState},
      {kInternalIndexedArrays, Group::internalState},
      {kChartLiveSeries, Group::chartExtension},
      {kChartReferenceLines, Group::chartExtension},
      {kVariableListMemberTree, Group::chartExtension},
      {kTelemetryMonitoring, Group::chartExtension},
      {kStructuredVariableCatalog, Group::plain},
      {kPageBuilderLocalState, Group::plain},
      {kWindowsNetworkAlias, Group::plain},
      {kLeafDisplayMetadata, Group::plain},
      {kPageScopedTelemetry, Group::plain},
      {kAdaptiveWidgetCapacity, Group::plain},
      {kFixedNativeCapacity, Group::plain},
      {kExtendedNativeCapacity, Group::plain},
      {kAlarmWidgetScope, Group::plain},
      {kWidgetTabs, Group::plain},
      {kRuntimePanels, Group::plain},
      {kDynamicArrayReferences, Group::plain},
      {kNumericTransform, Group::plain},
      {kTypedListSources, Group::plain},
      {kTypedListCatalogBindings, Group::plain},
      {kTypedListWriteLimits, Group::plain},
      {kTypedResourceDispatch, Group::plain},
      {kTransactionalRecipeDispatch, Group::plain},
  };
  return groups;
}

Status checkSize(ParseState& s) {
  if (s.bytes.empty() || s.bytes.size() > kMaxMetadataBytes)
    return fail("bounded compiled native metadata required");
  return ok();
}

// Unknown keys are refused, and only whitespace may follow the JSON value.
Status decode(ParseState& s) {
  ZORV_TRY(json::decodePlain(
      s.bytes, s.md, json::PlainOptions().refuseUnknown().onlySpaceAfter("trailing native metadata")));
  s.identityValid = identityValid(s.md.identity);
  return ok();
}

Status checkFeatureBound(const Metadata& md) {
  // Base bound is 26 at protocol 34 and 16 otherwise. Each raiser present adds one, and the break
  // keeps a name listed twice from adding twice. Example: protocol 34 with kLinePages and
  // kLineRecipes gives 28. Duplicates still count toward the size compared here.
  json::Int bound = md.protocol == 34 ? 26 : 16;
  for (std::string_view raiser : kBoundRaisers) {
    for (const std::string& name : md.requiredFeatures) {
      if (name == raiser) {
        ++bound;
        break;
      }
    }
  }
  if (countOf(md.requiredFeatures.size()) > bound) return fail("too many native feature requirements");
  return ok();
}

Status acceptFeatureNames(ParseState& s) {
  const auto& groups = featureGroups();
  for (const std::string& name : s.md.requiredFeatures) {
    auto it = groups.find(name);
    // The name is checked before it is added, so s.has reflects only earlier names. A repeated
    // plain name fails here; a repeated name from another group fails through refused below.
    if (it == groups.end() || (it->second == Group::plain && s.has(name))) {
      return fail("unsupported or duplicate native feature requirement");
    }
    // Any non-plain group is refused off protocol 34, or when the name was already accepted.
    const bool refused = s.md.protocol != 34 || s.has(name);
    switch (it->second) {
      case Group::operatorChannel:
        if (refused) return fail("optional operator channel requires its explicit protocol34 capability");
        break;
      case Group::widgetLayout:
        if (refused) return fail("native widget layout requires explicit protocol34 capability");
        break;
      case Group::internalState:
        if (refused) return fail("internal/maintained state requires explicit future protocol34");
        break;
      case Group::chartExtension:
        if (refused) return fail("native chart extensions require explicit future protocol34");
        break;
      case Group::plain:
        break;
    }
    // Added only after its checks pass, so later steps see only accepted features.
    s.features.add(name);
  }
  return ok();
}

// An indexed Internal signal must appear exactly when kInternalIndexedArrays is present, and needs
// composite roots. Maintained Internal commands (mode not 0) need kMaintainedStateButtons. Any
// Internal signal or command must appear exactly when kInternalVariables is present. Roots must
// lie in 0..4096, be positive exactly when kInternalComposites is present, and need Internal
// metadata. Example: one plain Internal signal with 3 roots passes with kInternalVariables and
// kInternalComposites.
Status checkInternalState(const Metadata& md, const FeatureSet& f) {
  bool internal = false;
  bool indexedInternal = false;
  for (const Signal& sig : md.signals) {
    internal = internal || sig.internal;
    indexedInternal = indexedInternal || (sig.internal && sig.indexed);
  }
  if (indexedInternal != f.has(kInternalIndexedArrays) ||
      (indexedInternal && md.internalCompositeRoots == 0)) {
    return fail("indexed Internal signals require explicit future34 feature and composite roots");
  }
  for (const Command& cmd : md.commands) {
    internal = internal || cmd.internal;
    if (cmd.internal && cmd.mode != 0 && !f.has(kMaintainedStateButtons)) {
      return fail("maintained Internal command requires its explicit native capability");
    }
  }
  if (internal != f.has(kInternalVariables))
    return fail("Internal metadata requires its explicit native capability");
  const json::Int roots = md.internalCompositeRoots;
  if (roots < 0 || roots > 4096 || f.has(kInternalComposites) != (roots > 0) || (roots > 0 && !internal)) {
    return fail(
        "Internal composite leaves require their explicit native capability and bounded root inventory");
  }
  return ok();
}

Status checkInternalAuthority(const Metadata& md) {
  // A missing snapshot struct or member yields a default Member.
  const Member control = memberOf(md, "snapshot", "user.panel.internal_control");
  // Protocol 34 requires the member to be 8 bytes; every other protocol requires it to report 0
  // bytes.
  if (md.protocol == 34) {
    if (control.bytes != 8) return fail("future protocol34 internal authority layout required");
  } else if (control.bytes != 0) {
    return fail("legacy protocol cannot accept future internal authority layout");
  }
  return ok();
}

Status checkBuilderSlots(const Metadata& md, const FeatureSet& f) {
  const json::Int slots = md.builderLocalSlots;
  const bool feature = f.has(kPageBuilderLocalState);
  // Slots must lie in 0..4096 and be positive exactly when the feature is present, and the feature
  // is allowed only at protocol 34.
  if (slots < 0 || slots > 4096 || feature != (slots > 0) || (feature && md.protocol != 34)) {
    return fail("Local renderer slots require explicit protocol34 capability and bounded inventory");
  }
  return ok();
}

Status checkTypedLists(const Metadata& md, const FeatureSet& f) {
  if (md.typedListSources != f.has(kTypedListSources)) {
    return fail("typed list native metadata requires its explicit feature");
  }
  if (md.typedListCatalogBindings != f.has(kTypedListCatalogBindings)) {
    return fail("typed catalog native metadata requires its explicit feature");
  }
  // Each typed-list flag must equal its feature. Resource dispatch additionally needs protocol 33
  // or later, typed list sources and kDynamicArrayReferences.
  if (md.typedResourceDispatch != f.has(kTypedResourceDispatch) ||
      (md.typedResourceDispatch &&
       (md.protocol < 33 || !md.typedListSources || !f.has(kDynamicArrayReferences)))) {
    return fail("finite operational resource dispatch requires explicit native33 list/indexed capabilities");
  }
  return ok();
}

Status checkScopeHeaderBounds(const ParseState& s) {
  const Metadata& md = s.md;
  // 21 structs, plus 2 for telemetry monitoring, 4 for alarm configuration and 3 for history
  // mapping. Telemetry with history expects 26.
  json::Int expected = 21;
  if (s.has(kTelemetryMonitoring)) expected += 2;
  if (s.has(kAlarmConfigurationWidgets)) expected += 4;
  if (s.has(kHistoryMappingSelection)) expected += 3;
  // This local ok hides zorv::ok, which is why the success path below names the namespace.
  const bool ok = s.identityValid && !md.projectId.empty() && md.projectId.size() <= 160 &&
                  md.formatVersion == 1 && md.protocol >= 31 && md.protocol <= 34 &&
                  md.abi.formatVersion == 1 && md.abi.protocol == md.protocol && md.abi.endian == "little" &&
                  countOf(md.abi.structs.size()) == expected && md.permissions.size() <= 128 &&
                  md.machines.size() <= 64 && md.lines.size() <= 64 && md.alarms.size() <= 4096 &&
                  md.charts.size() <= 256 && md.recipes.size() <= 256 && md.recipeRoots.size() <= 4096;
  if (!ok) return fail("native scope/protocol/capacity mismatch");
  return zorv::ok();
}

// Indexed references and fixed capacity need protocol 32. Fixed capacity excludes adaptive
// capacity. Extended capacity needs protocol 34 and excludes both other profiles.
Status checkCapacityFeatures(const Metadata& md, const FeatureSet& f) {
  if (f.has(kDynamicArrayReferences) && md.protocol < 32)
    return fail("indexed native references require protocol32");
  if (f.has(kFixedNativeCapacity) && (md.protocol < 32 || f.has(kAdaptiveWidgetCapacity))) {
    return fail("fixed native capacity requires protocol32 without adaptive capacity");
  }
  if (f.has(kExtendedNativeCapacity) &&
      (md.protocol != 34 || f.has(kFixedNativeCapacity) || f.has(kAdaptiveWidgetCapacity))) {
    return fail("extended native capacity requires exclusive protocol34 capacity profile");
  }
  return ok();
}

Status checkFiniteDispatch(const Metadata& md, const FeatureSet& f) {
  bool indexed = false;
  bool guarded = false;
  for (const Signal& sig : md.signals) {
    indexed = indexed || sig.indexed;
    guarded = guarded || sig.guardedTarget;
  }
  // Resource dispatch needs at least one indexed signal. The write-limits feature must be present
  // exactly when some signal is guarded, so declaring it without a guarded signal fails too.
  if (md.typedResourceDispatch && !indexed) {
    return fail("finite operational resource metadata requires actual indexed signals");
  }
  if (f.has(kTypedListWriteLimits) != guarded) {
    return fail("guarded target metadata requires its explicit native engine feature");
  }
  return ok();
}

Status checkInventoryCounts(const Metadata& md, const FeatureSet& f) {
  // Any of the three large capacity features raises the widget limit from 256 to 4096. The page,
  // toolbar and connection limits stay fixed.
  const bool large =
      f.has(kAdaptiveWidgetCapacity) || f.has(kFixedNativeCapacity) || f.has(kExtendedNativeCapacity);
  const json::Int widgetCapacity = large ? 4096 : 256;
  const Counts& c = md.counts;
  if (c.pages < 0 || c.pages > 128 || c.widgets < 0 || c.widgets > widgetCapacity || c.toolbar < 0 ||
      c.toolbar > 256 || c.connections < 0 || c.connections > 8) {
    return fail("native layout collection count invalid");
  }
  return checkCapacityProfile(md, f);
}

Status checkWidgetFamilies(const ParseState& s) {
  // Tabs, runtime panels and then layouts; the first failure stops the rest.
  ZORV_TRY(validateTabTelemetry(s.md, s.has(kWidgetTabs), s.features));
  ZORV_TRY(validateRuntimePanels(s.md, s.has(kRuntimePanels), s.features));
  return validateWidgetLayouts(s.md, s.has(kBuilderImageAnchors), s.has(kPersonalWidgetLayout), s.features);
}

Status checkOperatorCatalogs(const ParseState& s) {
  ZORV_TRY(validateAlarmConfiguration(s.md, s.has(kAlarmConfigurationWidgets)));
  return validateHistoryMapping(s.md, s.has(kHistoryMappingSelection));
}

using Step = Status (*)(ParseState&);

// The order is the contract: each row runs only when every earlier row held,
// so a document breaking two rules reports the earlier one.
constexpr std::array<Step, 28> kSteps = {
    /* 1 */ [](ParseState& s) { return checkSize(s); },
    /* 2 */ [](ParseState& s) { return decode(s); },
    /* 3 */ [](ParseState& s) { return checkFeatureBound(s.md); },
    /* 4 */ [](ParseState& s) { return acceptFeatureNames(s); },
    /* 5 */ [](ParseState& s) { return validateLineRecipeMetadata(s.has(kLineRecipes), s.md); },
    /* 6 */
    [](ParseState& s) { return validateTelemetryMonitoring(s.md, s.has(kTelemetryMonitoring), s.features); },
    /* 7 */ [](ParseState& s) { return validateVariableCatalogs(s.has(kVariableListMemberTree), s.md); },
    /* 8 */ [](ParseState& s) { return checkInternalState(s.md, s.features); },
    /* 9 */ [](ParseState& s) { return checkInternalAuthority(s.md); },
    /* 10 */ [](ParseState& s) { return checkBuilderSlots(s.md, s.features); },
    /* 11 */ [](ParseState& s) { return checkTypedLists(s.md, s.features); },
    /* 12 */ [](ParseState& s) { return checkScopeHeaderBounds(s); },
    /* 13 */ [](ParseState& s) { return checkCapacityFeatures(s.md, s.features); },
    /* 14 */ [](ParseState& s) { return checkIndexedTargets(s.md); },
    /* 15 */ [](ParseState& s) { return checkSignalCapabilities(s.md, s.features); },
    /* 16 */ [](ParseState& s) { return checkFiniteDispatch(s.md, s.features); },
    /* 17 */ [](ParseState& s) { return checkStructureInventory(s.md, s.features); },
    /* 18 */ [](ParseState& s) { return checkDisplayNumericAlarmScope(s.md, s.features); },
    /* 19 */ [](ParseState& s) { return checkOperatorChannelMembers(s.md, s.features); },
    /* 20 */ [](ParseState& s) { return checkAccountUnionText(s.md, s.features); },
    /* 21 */ [](ParseState& s) { return checkInventoryCounts(s.md, s.features); },
    /* 22 */ [](ParseState& s) { return checkPageTelemetry(s.md, s.features); },
    /* 23 */ [](ParseState& s) { return checkWidgetFamilies(s); },
    /* 24 */ [](ParseState& s) { return checkMachinesFieldsAlarms(s.md); },
    /* 25 */ [](ParseState& s) { return checkCharts(s.md, s.features); },
    /* 26 */ [](ParseState& s) { return checkRecipes(s.md, s.features); },
    /* 27 */ [](ParseState& s) { return checkOperatorCatalogs(s); },
    /* 28 */ [](ParseState&) { return ok(); },
};

}  // namespace

// The returned pointer points into md, so it is valid only while md and its struct map are
// unchanged.
const Layout* findLayout(const Metadata& md, std::string_view structure) {
  auto it = md.abi.structs.find(std::string(structure));
  return it == md.abi.structs.end() ? nullptr : &it->second;
}

json::Int sizeOf(const Metadata& md, std::string_view structure) {
  const Layout* layout = findLayout(md, structure);
  // A missing structure reads as 0 bytes.
  return layout ? layout->bytes : 0;
}

Member memberOf(const Metadata& md, std::string_view structure, std::string_view member) {
  const Layout* layout = findLayout(md, structure);
  // A missing structure and a missing member both give Member{}, so callers cannot tell which was
  // absent.
  if (!layout) return {};
  auto it = layout->fields.find(std::string(member));
  return it == layout->fields.end() ? Member{} : it->second;
}

// The views point into md's machine ids, so the set must not outlive md; duplicate ids collapse
// into one entry.
std::unordered_set<std::string_view> machineIdSet(const Metadata& md) {
  std::unordered_set<std::string_view> ids;
  for (const Machine& m : md.machines) ids.insert(m.id);
  return ids;
}

bool qualifiedSignalId(std::string_view id, const std::unordered_set<std::string_view>& machineIds) {
  const std::size_t slash = id.find('/');
  // Splits at the first slash: "m1/a/b" checks "m1". "temp" has no slash and "m1/" has nothing
  // after it, so both fail before the lookup.
  if (slash == std::string_view::npos || slash + 1 == id.size()) return false;
  return machineIds.contains(id.substr(0, slash));
}

bool compiledPermission(std::string_view name, const std::unordered_set<std::string_view>& permissions) {
  // Exact, case-sensitive match; an empty name passes only if the set holds an empty name.
  return permissions.contains(name);
}

Result<Metadata> ParseMetadata(std::string_view bytes) {
  ParseState state;
  state.bytes = bytes;
  // Steps run in table order and ZORV_TRY returns the first failing status. The last step always
  // succeeds.
  for (Step step : kSteps) ZORV_TRY(step(state));
  // Moved out, since state is discarded when the call returns.
  return std::move(state.md);
}

}  // namespace zorv::native
