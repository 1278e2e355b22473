#pragma once

// What the rule files of the native metadata share: the feature names, the
// set of accepted features, the one non-inserting ABI lookup, exact signed
// arithmetic and the family validators that ParseMetadata calls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.hpp"
#include "core/native/metadata.hpp"

namespace zorv::native {

inline constexpr std::string_view kAlarmConfigurationWidgets = "native-alarm-configuration-widgets-v1";
inline constexpr std::string_view kHistoryMappingSelection = "native-history-mapping-selection-v1";
inline constexpr std::string_view kRecipeSnapshotEdit = "native-recipe-snapshot-edit-v1";
inline constexpr std::string_view kLinePages = "native-line-pages-v1";
inline constexpr std::string_view kLineRecipes = "native-line-recipes-v1";
inline constexpr std::string_view kRuntimeVariables = "native-runtime-variables-v1";
inline constexpr std::string_view kBuilderImageAnchors = "native-builder-image-anchors-v1";
inline constexpr std::string_view kPersonalWidgetLayout = "native-runtime-personal-widget-layout-v1";
inline constexpr std::string_view kInternalVariables = "native-runtime-internal-variables-v1";
inline constexpr std::string_view kInternalComposites = "native-runtime-internal-composites-v1";
inline constexpr std::string_view kMaintainedStateButtons = "native-maintained-state-buttons-v1";
inline constexpr std::string_view kInternalIndexedArrays = "native-runtime-internal-indexed-arrays-v1";
inline constexpr std::string_view kChartLiveSeries = "native-chart-live-series-v1";
inline constexpr std::string_view kChartReferenceLines = "native-chart-reference-lines-v1";
inline constexpr std::string_view kVariableListMemberTree = "native-variable-list-member-tree-v1";
inline constexpr std::string_view kTelemetryMonitoring = "native-telemetry-monitoring-v1";
inline constexpr std::string_view kStructuredVariableCatalog = "structured-variable-catalog-v1";
inline constexpr std::string_view kPageBuilderLocalState = "native-page-builder-local-state-v1";
inline constexpr std::string_view kWindowsNetworkAlias = "windows-network-alias-v1";
inline constexpr std::string_view kLeafDisplayMetadata = "leaf-display-metadata-v1";
inline constexpr std::string_view kPageScopedTelemetry = "page-scoped-telemetry-v1";
inline constexpr std::string_view kAdaptiveWidgetCapacity = "adaptive-widget-capacity-v1";
inline constexpr std::string_view kFixedNativeCapacity = "fixed-native-capacity-v1";
inline constexpr std::string_view kExtendedNativeCapacity = "extended-native-capacity-v1";
inline constexpr std::string_view kAlarmWidgetScope = "alarm-widget-scope-v1";
inline constexpr std::string_view kWidgetTabs = "widget-tabs-v1";
inline constexpr std::string_view kRuntimePanels = "runtime-panels-v1";
inline constexpr std::string_view kDynamicArrayReferences = "native-dynamic-array-references-v1";
inline constexpr std::string_view kNumericTransform = "native-numeric-transform-v1";
inline constexpr std::string_view kTypedListSources = "native-typed-list-sources-v1";
inline constexpr std::string_view kTypedListCatalogBindings = "native-typed-list-catalog-bindings-v1";
inline constexpr std::string_view kTypedListWriteLimits = "native-typed-list-write-limits-v1";
inline constexpr std::string_view kTypedResourceDispatch = "native-typed-resource-dispatch-v1";
inline constexpr std::string_view kTransactionalRecipeDispatch = "native-transactional-recipe-dispatch-v1";

// The features accepted by the name check, each once.
class FeatureSet {
 public:
  [[nodiscard]] bool has(std::string_view name) const { return names_.contains(std::string(name)); }
  void add(std::string_view name) { names_.emplace(name); }

 private:
  std::unordered_set<std::string> names_;
};

// A structure or member that the document leaves out reads as {0, 0}; the
// maps are never written to, so counts stay those of the document.
Member memberOf(const Metadata& md, std::string_view structure, std::string_view member);
json::Int sizeOf(const Metadata& md, std::string_view structure);
const Layout* findLayout(const Metadata& md, std::string_view structure);

// Exact signed arithmetic: nullopt where the true value leaves int64.
inline std::optional<json::Int> add(json::Int a, json::Int b) {
  json::Int r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<json::Int> mul(json::Int a, json::Int b) {
  json::Int r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// The end of a member, nullopt when it overflows.
inline std::optional<json::Int> endOf(const Member& m) { return add(m.offset, m.bytes); }

// 0 <= x < n in signed 64-bit, for list sizes too.
inline bool indexIn(json::Int x, json::Int n) { return 0 <= x && x < n; }
inline bool indexIn(json::Int x, std::size_t n) {
  return 0 <= x && static_cast<std::uint64_t>(x) < static_cast<std::uint64_t>(n);
}
inline json::Int countOf(std::size_t n) { return static_cast<json::Int>(n); }

// A signal id "machine/rest" whose machine is listed and whose rest is not empty.
bool qualifiedSignalId(std::string_view id, const std::unordered_set<std::string_view>& machineIds);
std::unordered_set<std::string_view> machineIdSet(const Metadata& md);
bool compiledPermission(std::string_view name, const std::unordered_set<std::string_view>& permissions);

// Part of the ABI rules that the parse steps call by number.
Status checkIndexedTargets(const Metadata& md);
Status checkStructureInventory(const Metadata& md, const FeatureSet& f);
Status checkDisplayNumericAlarmScope(const Metadata& md, const FeatureSet& f);
Status checkOperatorChannelMembers(const Metadata& md, const FeatureSet& f);
Status checkAccountUnionText(const Metadata& md, const FeatureSet& f);
Status checkCapacityProfile(const Metadata& md, const FeatureSet& f);
Status checkArchiveCapacities(const Metadata& md);
Status checkRecipeCapacities(const Metadata& md);

// Inventory references.
Status checkSignalCapabilities(const Metadata& md, const FeatureSet& f);
Status checkPageTelemetry(const Metadata& md, const FeatureSet& f);
Status checkMachinesFieldsAlarms(const Metadata& md);
Status checkCharts(const Metadata& md, const FeatureSet& f);
Status checkRecipes(const Metadata& md, const FeatureSet& f);

// The optional families.
Status validateLineRecipeMetadata(bool required, const Metadata& md);
Status validateTelemetryMonitoring(const Metadata& md, bool required, const FeatureSet& f);
Status validateVariableCatalogs(bool required, const Metadata& md);
Status validateTabTelemetry(const Metadata& md, bool required, const FeatureSet& f);
Status validateRuntimePanels(const Metadata& md, bool required, const FeatureSet& f);
Status validateWidgetLayouts(const Metadata& md, bool anchors, bool personal, const FeatureSet& f);
Status validateAlarmConfiguration(const Metadata& md, bool required);
Status validateHistoryMapping(const Metadata& md, bool required);

}  // namespace zorv::native
