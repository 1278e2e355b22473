/*
 * Gives the decoded form of a native module's metadata as plain aggregates rooted at Metadata,
 * each paired with a jsonFields record that names the document key of every member; LiveFlag alone
 * gets a hand-written Codec. Decoding fills a Metadata through these records, and ParseMetadata's
 * rules then read the same members, so a key string here decides both what a document may hold and
 * which member a rule sees. Each type defaults operator==, so a parsed record can be compared
 * member by member with a plain decode of the same bytes. The bounds noted below are the ones
 * metadata_test.cpp shows passing or failing.
 */
#pragma once

// The native presentation metadata: the one document a native engine module
// carries about its protocol, its features, the binary layout of every
// structure it shares with the renderer and its inventory. ParseMetadata
// decodes it and proves every rule, stopping at the first violation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/engine/line_recipe_target.hpp"

namespace zorv::native {

// Ties telemetry monitoring to one engine, ABI, model and compiler witness by hash strings. The
// tests reject an engineId of 64 upper-case letters as not an exact SHA256, so the form of these
// strings is checked, including case, and not only their length.
struct TelemetryMonitoringBinding {
  json::Int formatVersion = 0;
  std::string feature;
  std::string engineId;
  std::string abiId;
  std::string modelSHA256;
  std::string compilerWitnessSHA256;
  friend bool operator==(const TelemetryMonitoringBinding&, const TelemetryMonitoringBinding&) = default;
};

struct MonitoringCatalog {
  json::Int variable = 0;
  json::Int machine = 0;
  std::string id;
  bool isArray = false;
  std::vector<json::Int> indices;
  friend bool operator==(const MonitoringCatalog&, const MonitoringCatalog&) = default;
};

// One catalog entry tied to a widget. Its widget is judged against counts.widgets: with
// counts.widgets set to INT64_MIN, the tests expect the catalog scope message rather than the
// collection count message, so this rule reports first.
struct VariableCatalog {
  json::Int variable = 0;
  json::Int machine = 0;
  json::Int widget = 0;
  std::string id;
  bool isArray = false;
  std::vector<json::Int> indices;
  std::vector<std::vector<std::string>> read;
  std::vector<std::string> candidates;
  friend bool operator==(const VariableCatalog&, const VariableCatalog&) = default;
};

// The tests reject an id that ends in an ASCII space or an ideographic space, but they keep one
// that ends in a zero-width space. A second definition given index 0 beside the first is refused
// as a duplicate.
struct AlarmConfigurationDefinition {
  json::Int machine = 0;
  std::string id;
  std::string groupId;
  json::Int index = 0;
  friend bool operator==(const AlarmConfigurationDefinition&, const AlarmConfigurationDefinition&) = default;
};

struct TabPaneTelemetry {
  json::Int widget = 0;
  // Positions in Metadata::signals; in the full profile a pane that lists signal 2 fails as an
  // invalid pane.
  std::optional<std::vector<json::Int>> signals;
  friend bool operator==(const TabPaneTelemetry&, const TabPaneTelemetry&) = default;
};

struct TabTelemetry {
  json::Int widget = 0;
  json::Int page = 0;
  json::Int parentPane = 0;
  std::vector<TabPaneTelemetry> panes;
  friend bool operator==(const TabTelemetry&, const TabTelemetry&) = default;
};

struct RuntimePanel {
  std::vector<json::Int> pages;
  // Optional so that null can be told apart from a list; in the full profile a null hostPages
  // fails the panel scope rule.
  std::optional<std::vector<json::Int>> hostPages;
  json::Int machine = 0;
  friend bool operator==(const RuntimePanel&, const RuntimePanel&) = default;
};

struct WidgetImageAnchor {
  std::optional<json::Int> targetKind;
  std::optional<json::Int> target;
  std::optional<double> pointX;
  std::optional<double> pointY;
  std::optional<double> offsetX;
  std::optional<double> offsetY;
  std::optional<double> maxWidth;
  std::optional<double> minWidth;
  bool leader = false;
  bool viewport = false;
  friend bool operator==(const WidgetImageAnchor&, const WidgetImageAnchor&) = default;
};

// parent and view refer to other layouts by position. A parent at or past the end of the list is
// invalid, and parents must not form a loop. The tests parse a 4,096-long parent chain on a 64 KiB
// stack. Under personal layouts, turning draggable off makes the capabilities differ from the
// inventory.
struct WidgetLayout {
  std::optional<json::Int> widget;
  std::optional<json::Int> page;
  std::optional<json::Int> parent;
  std::optional<json::Int> view;
  std::optional<json::Int> section;
  std::optional<json::Int> presentation;
  std::string id;
  std::string scope;
  std::string signature;
  bool draggable = false;
  bool resizable = false;
  std::vector<WidgetImageAnchor> anchors;
  friend bool operator==(const WidgetLayout&, const WidgetLayout&) = default;
};

struct WidgetLayoutScene {
  // Must name a widget that exists; in the full profile, 4 with four layouts fails as a scene that
  // does not own its parent.
  std::optional<json::Int> widget;
  friend bool operator==(const WidgetLayoutScene&, const WidgetLayoutScene&) = default;
};

// A byte range inside its owning Layout. A size of 0 is rejected, and so is offset INT64_MAX with
// size 1, so offset plus bytes is checked without wrapping.
struct Member {
  json::Int offset = 0;
  json::Int bytes = 0;
  friend bool operator==(const Member&, const Member&) = default;
};

struct Layout {
  json::Int bytes = 0;
  // Keyed by member name, and the names may contain dots. When a member key is repeated in the
  // document, the later object replaces the earlier member whole rather than merging into it.
  std::map<std::string, Member> fields;
  friend bool operator==(const Layout&, const Layout&) = default;
};

// structs must name exactly the expected structures: one extra ("Request") or one missing
// ("point") is a scope mismatch. endian is compared by case, so "Little" fails. formatVersion 0 is
// rejected, and protocol must equal Metadata::protocol.
struct Abi {
  json::Int formatVersion = 0;
  json::Int protocol = 0;
  std::string endian;
  std::map<std::string, Layout> structs;
  friend bool operator==(const Abi&, const Abi&) = default;
};

struct Machine {
  std::string id;
  json::Int line = 0;
  json::Int connection = 0;
  friend bool operator==(const Machine&, const Machine&) = default;
};

struct Signal {
  std::string id;
  bool text = false;
  bool boolean = false;
  // An indexed signal that is also internal needs the indexed arrays feature and composite roots.
  // Typed resource dispatch needs at least one indexed signal.
  bool indexed = false;
  // An internal signal needs the runtime internal variables feature. That feature with no internal
  // member at all is rejected too.
  bool internal = false;
  bool guardedTarget = false;
  friend bool operator==(const Signal&, const Signal&) = default;
};

struct Command {
  std::string id;
  json::Int type = 0;
  json::Int mode = 0;
  bool internal = false;
  friend bool operator==(const Command&, const Command&) = default;
};

// Holds positions checked against Metadata::signals: when the signals list is replaced by an empty
// one, the tests expect the field binding error.
struct FieldBinding {
  json::Int signal = 0;
  json::Int command = 0;
  friend bool operator==(const FieldBinding&, const FieldBinding&) = default;
};

// The engine's own field names are the keys of alarms, recipes and roots.
struct Alarm {
  std::string ID;
  std::string Label;
  std::string Group;
  // Position in Metadata::machines. When a repeated machines key leaves an empty list, the alarm
  // binding fails.
  json::Int Machine = 0;
  json::Int Index = 0;
  friend bool operator==(const Alarm&, const Alarm&) = default;
};

// One entry of a chart's live series: std::vector<bool> hands out proxies
// where the decoder needs a reference, so the flag has a type of its own.
struct LiveFlag {
  bool live = false;
  friend bool operator==(const LiveFlag&, const LiveFlag&) = default;
};

// The set of charts must agree with the declared chart features. In the full profile an empty
// charts list fails as a mismatch with the compiled inventory.
struct Chart {
  json::Int page = 0;
  json::Int widget = 0;
  json::Int parentPane = 0;
  // Each entry is a LiveFlag, so that the decoder can take a reference to it; absent is kept apart
  // from empty.
  std::optional<std::vector<LiveFlag>> liveSeries;
  std::optional<std::vector<json::Int>> dependencies;
  json::Int referenceCount = 0;
  json::Int aggregation = 0;
  std::vector<std::string> series;
  std::vector<std::string> visiblePermissions;
  std::vector<std::vector<std::string>> seriesPermissions;
  friend bool operator==(const Chart&, const Chart&) = default;
};

struct Recipe {
  std::string ID;
  json::Int Machine = 0;
  // FirstRoot and RootCount pick a run of recipeRoots. RootCount 3 from root 0 runs past the end
  // and is rejected. FirstRoot INT64_MAX is rejected as a scope error instead of wrapping when the
  // count is added.
  json::Int FirstRoot = 0;
  json::Int RootCount = 0;
  std::vector<std::string> Read;
  std::vector<std::string> Write;
  std::string selectionReferenceId;
  // Positions in recipes. A recipe's own position, or a position past the end, fails as an invalid
  // finite target.
  std::vector<json::Int> targetRecipes;
  friend bool operator==(const Recipe&, const Recipe&) = default;
};

struct RecipeRoot {
  std::string ID;
  std::string Label;
  bool Writable = false;
  std::vector<std::string> Read;
  std::vector<std::string> Write;
  friend bool operator==(const RecipeRoot&, const RecipeRoot&) = default;
};

// Each target must name a machine on this line: moving one target to a machine on the other line
// is rejected. An id containing a newline fails, and any entry without the line recipe feature
// fails.
struct nativeLineRecipe {
  json::Int line = 0;
  std::string id;
  std::vector<engine::LineRecipeTarget> targets;
  friend bool operator==(const nativeLineRecipe&, const nativeLineRecipe&) = default;
};

// The tests reject pages 129 and -1, toolbar 257, connections 9 and -1, and widgets -1. They
// reject widgets 300 with no capacity profile; with fixed capacity, 4096 passes and 4097 fails.
struct Counts {
  json::Int pages = 0;
  json::Int widgets = 0;
  json::Int toolbar = 0;
  json::Int connections = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// A list whose presence a rule asks about is optional: absent or null is not
// the same as an empty list.
struct Metadata {
  std::optional<TelemetryMonitoringBinding> telemetryMonitoring;
  std::optional<std::vector<MonitoringCatalog>> monitoringCatalogs;
  std::optional<std::vector<VariableCatalog>> variableCatalogs;
  std::optional<std::vector<AlarmConfigurationDefinition>> alarmDefinitions;
  // With the slots feature, 4096 passes, while 4097 and 0 fail. A count of 1 without the feature
  // fails, and so does the feature at protocol 33.
  json::Int builderLocalSlots = 0;
  // 4097 fails. With the composites feature, 0 fails, and roots without that feature fail too.
  json::Int internalCompositeRoots = 0;
  // 2 is rejected as a scope mismatch.
  json::Int formatVersion = 0;
  // 30 is rejected; abi.protocol must carry the same value.
  json::Int protocol = 0;
  // Sixteen hexadecimal digits, and upper case is accepted. Seventeen digits, a leading blank, a
  // sign or a 0x prefix fail.
  std::string identity;
  // The length bound is 1 to 160 bytes, measured after invalid UTF-8 or a lone surrogate escape
  // becomes U+FFFD (3 bytes). 157 'p' plus one bad byte gives 160 and passes; 158 plus one gives
  // 161 and fails.
  std::string projectId;
  // Unknown or repeated names are rejected. The count bound grows with certain features, and each
  // of those features is counted once even if it is listed twice.
  std::vector<std::string> requiredFeatures;
  // Each of the three flags must agree with its feature in both directions. typedResourceDispatch
  // also needs typedListSources and the dynamic array references feature, and it fails at protocol
  // 32.
  bool typedListSources = false;
  bool typedListCatalogBindings = false;
  bool typedResourceDispatch = false;
  // Each inner list holds positions in signals. A null inner list fails as a capacity error. The
  // outer list, even when empty, requires the page telemetry feature.
  std::optional<std::vector<std::optional<std::vector<json::Int>>>> pageSignals;
  std::optional<std::vector<TabTelemetry>> tabTelemetry;
  std::optional<std::vector<RuntimePanel>> runtimePanels;
  std::optional<std::vector<WidgetLayout>> widgetLayouts;
  std::optional<std::vector<WidgetLayoutScene>> widgetLayoutScenes;
  Abi abi;
  // Lists the tests show failing as scope mismatches: 129 permissions, 65 lines, 65 machines,
  // 4,097 alarms, 257 charts, 257 recipes and 4,097 recipe roots.
  std::vector<std::string> permissions;
  std::vector<std::string> lines;
  std::vector<Machine> machines;
  std::vector<Signal> signals;
  std::vector<Command> commands;
  std::vector<FieldBinding> fields;
  std::vector<Alarm> alarms;
  std::vector<Chart> charts;
  std::vector<Recipe> recipes;
  std::vector<RecipeRoot> recipeRoots;
  // A non-empty list without the line recipe feature fails as an invalid capability.
  std::vector<nativeLineRecipe> lineRecipes;
  Counts counts;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// Decodes the section bytes and checks every rule in its fixed order; the
// record is returned only when all hold.
Result<Metadata> ParseMetadata(std::string_view bytes);

// Each overload is found through its Tag, and its key strings are what the decoder matches. Per
// the tests, matching folds case, so PAGES fills pages and Protocol fills protocol.
constexpr auto jsonFields(json::Tag<TelemetryMonitoringBinding>) {
  using namespace json;
  using T = TelemetryMonitoringBinding;
  return record<T>("TelemetryMonitoringBinding", field("formatVersion", &T::formatVersion),
                   field("feature", &T::feature), field("engineId", &T::engineId), field("abiId", &T::abiId),
                   field("modelSHA256", &T::modelSHA256),
                   field("compilerWitnessSHA256", &T::compilerWitnessSHA256));
}

constexpr auto jsonFields(json::Tag<MonitoringCatalog>) {
  using namespace json;
  using T = MonitoringCatalog;
  return record<T>("MonitoringCatalog", field("variable", &T::variable), field("machine", &T::machine),
                   field("id", &T::id), field("isArray", &T::isArray, omitEmpty),
                   field("indices", &T::indices, omitEmpty));
}

constexpr auto jsonFields(json::Tag<VariableCatalog>) {
  using namespace json;
  using T = VariableCatalog;
  return record<T>("VariableCatalog", field("variable", &T::variable), field("machine", &T::machine),
                   field("widget", &T::widget), field("id", &T::id), field("isArray", &T::isArray, omitEmpty),
                   field("indices", &T::indices, omitEmpty), field("read", &T::read),
                   field("candidates", &T::candidates));
}

constexpr auto jsonFields(json::Tag<AlarmConfigurationDefinition>) {
  using namespace json;
  using T = AlarmConfigurationDefinition;
  return record<T>("AlarmConfigurationDefinition", field("machine", &T::machine), field("id", &T::id),
                   field("groupId", &T::groupId), field("index", &T::index));
}

constexpr auto jsonFields(json::Tag<TabPaneTelemetry>) {
  using namespace json;
  using T = TabPaneTelemetry;
  return record<T>("TabPaneTelemetry", field("widget", &T::widget), field("signals", &T::signals));
}

constexpr auto jsonFields(json::Tag<TabTelemetry>) {
  using namespace json;
  using T = TabTelemetry;
  return record<T>("TabTelemetry", field("widget", &T::widget), field("page", &T::page),
                   field("parentPane", &T::parentPane), field("panes", &T::panes));
}

constexpr auto jsonFields(json::Tag<RuntimePanel>) {
  using namespace json;
  using T = RuntimePanel;
  return record<T>("RuntimePanel", field("pages", &T::pages), field("hostPages", &T::hostPages),
                   field("machine", &T::machine));
}

constexpr auto jsonFields(json::Tag<WidgetImageAnchor>) {
  using namespace json;
  using T = WidgetImageAnchor;
  return record<T>("WidgetImageAnchor", field("targetKind", &T::targetKind), field("target", &T::target),
                   field("pointX", &T::pointX), field("pointY", &T::pointY), field("offsetX", &T::offsetX),
                   field("offsetY", &T::offsetY), field("maxWidth", &T::maxWidth),
                   field("minWidth", &T::minWidth), field("leader", &T::leader),
                   field("viewport", &T::viewport));
}

constexpr auto jsonFields(json::Tag<WidgetLayout>) {
  using namespace json;
  using T = WidgetLayout;
  return record<T>("WidgetLayout", field("widget", &T::widget), field("page", &T::page),
                   field("parent", &T::parent), field("view", &T::view), field("section", &T::section),
                   field("presentation", &T::presentation), field("id", &T::id), field("scope", &T::scope),
                   field("signature", &T::signature), field("draggable", &T::draggable),
                   field("resizable", &T::resizable), field("anchors", &T::anchors, omitEmpty));
}

constexpr auto jsonFields(json::Tag<WidgetLayoutScene>) {
  using namespace json;
  using T = WidgetLayoutScene;
  return record<T>("WidgetLayoutScene", field("widget", &T::widget));
}

constexpr auto jsonFields(json::Tag<Member>) {
  using namespace json;
  return record<Member>("Member", field("offset", &Member::offset), field("bytes", &Member::bytes));
}

constexpr auto jsonFields(json::Tag<Layout>) {
  using namespace json;
  return record<Layout>("Layout", field("bytes", &Layout::bytes), field("fields", &Layout::fields));
}

constexpr auto jsonFields(json::Tag<Abi>) {
  using namespace json;
  return record<Abi>("Abi", field("formatVersion", &Abi::formatVersion), field("protocol", &Abi::protocol),
                     field("endian", &Abi::endian), field("structs", &Abi::structs));
}

constexpr auto jsonFields(json::Tag<Machine>) {
  using namespace json;
  return record<Machine>("Machine", field("id", &Machine::id), field("line", &Machine::line),
                         field("connection", &Machine::connection));
}

constexpr auto jsonFields(json::Tag<Signal>) {
  using namespace json;
  using T = Signal;
  return record<T>("Signal", field("id", &T::id), field("text", &T::text), field("boolean", &T::boolean),
                   field("indexed", &T::indexed, omitEmpty), field("internal", &T::internal, omitEmpty),
                   field("guardedTarget", &T::guardedTarget, omitEmpty));
}

constexpr auto jsonFields(json::Tag<Command>) {
  using namespace json;
  using T = Command;
  return record<T>("Command", field("id", &T::id), field("type", &T::type), field("mode", &T::mode),
                   field("internal", &T::internal, omitEmpty));
}

constexpr auto jsonFields(json::Tag<FieldBinding>) {
  using namespace json;
  return record<FieldBinding>("FieldBinding", field("signal", &FieldBinding::signal),
                              field("command", &FieldBinding::command));
}

constexpr auto jsonFields(json::Tag<Alarm>) {
  using namespace json;
  return record<Alarm>("Alarm", field("ID", &Alarm::ID), field("Label", &Alarm::Label),
                       field("Group", &Alarm::Group), field("Machine", &Alarm::Machine),
                       field("Index", &Alarm::Index));
}

constexpr auto jsonFields(json::Tag<Chart>) {
  using namespace json;
  using T = Chart;
  return record<T>(
      "Chart", field("page", &T::page, omitEmpty), field("widget", &T::widget, omitEmpty),
      field("parentPane", &T::parentPane, omitEmpty), field("liveSeries", &T::liveSeries),
      field("dependencies", &T::dependencies), field("referenceCount", &T::referenceCount, omitEmpty),
      field("aggregation", &T::aggregation), field("series", &T::series),
      field("visiblePermissions", &T::visiblePermissions), field("seriesPermissions", &T::seriesPermissions));
}

constexpr auto jsonFields(json::Tag<Recipe>) {
  using namespace json;
  using T = Recipe;
  return record<T>("Recipe", field("ID", &T::ID), field("Machine", &T::Machine),
                   field("FirstRoot", &T::FirstRoot), field("RootCount", &T::RootCount),
                   field("Read", &T::Read), field("Write", &T::Write),
                   field("selectionReferenceId", &T::selectionReferenceId, omitEmpty),
                   field("targetRecipes", &T::targetRecipes, omitEmpty));
}

constexpr auto jsonFields(json::Tag<RecipeRoot>) {
  using namespace json;
  using T = RecipeRoot;
  return record<T>("RecipeRoot", field("ID", &T::ID), field("Label", &T::Label),
                   field("Writable", &T::Writable), field("Read", &T::Read), field("Write", &T::Write));
}

constexpr auto jsonFields(json::Tag<nativeLineRecipe>) {
  using namespace json;
  using T = nativeLineRecipe;
  return record<T>("nativeLineRecipe", field("line", &T::line), field("id", &T::id),
                   field("targets", &T::targets));
}

constexpr auto jsonFields(json::Tag<Counts>) {
  using namespace json;
  return record<Counts>("Counts", field("pages", &Counts::pages), field("widgets", &Counts::widgets),
                        field("toolbar", &Counts::toolbar), field("connections", &Counts::connections));
}

// "Metadata" starts decode error paths, as in Metadata.counts.pages, and the nested steps are
// these key strings. When a record key repeats, its members merge; a repeated list keeps the later
// value.
constexpr auto jsonFields(json::Tag<Metadata>) {
  using namespace json;
  using T = Metadata;
  return record<T>(
      "Metadata", field("telemetryMonitoring", &T::telemetryMonitoring, omitEmpty),
      field("monitoringCatalogs", &T::monitoringCatalogs, omitEmpty),
      field("variableCatalogs", &T::variableCatalogs, omitEmpty),
      field("alarmDefinitions", &T::alarmDefinitions, omitEmpty),
      field("builderLocalSlots", &T::builderLocalSlots, omitEmpty),
      field("internalCompositeRoots", &T::internalCompositeRoots, omitEmpty),
      field("formatVersion", &T::formatVersion), field("protocol", &T::protocol),
      field("identity", &T::identity), field("projectId", &T::projectId),
      field("requiredFeatures", &T::requiredFeatures, omitEmpty),
      field("typedListSources", &T::typedListSources, omitEmpty),
      field("typedListCatalogBindings", &T::typedListCatalogBindings, omitEmpty),
      field("typedResourceDispatch", &T::typedResourceDispatch, omitEmpty),
      field("pageSignals", &T::pageSignals, omitEmpty), field("tabTelemetry", &T::tabTelemetry, omitEmpty),
      field("runtimePanels", &T::runtimePanels, omitEmpty),
      field("widgetLayouts", &T::widgetLayouts, omitEmpty),
      field("widgetLayoutScenes", &T::widgetLayoutScenes, omitEmpty), field("abi", &T::abi),
      field("permissions", &T::permissions), field("lines", &T::lines), field("machines", &T::machines),
      field("signals", &T::signals), field("commands", &T::commands), field("fields", &T::fields),
      field("alarms", &T::alarms), field("charts", &T::charts), field("recipes", &T::recipes),
      field("recipeRoots", &T::recipeRoots), field("lineRecipes", &T::lineRecipes, omitEmpty),
      field("counts", &T::counts));
}

}  // namespace zorv::native

namespace zorv::json {

// Decodes LiveFlag from a bare JSON boolean, so a liveSeries list reads like a list of bools
// without std::vector<bool>.
template <>
struct Codec<native::LiveFlag> {
  // Names the value in messages as a bool rather than as the wrapper.
  static constexpr std::string_view typeName = "bool";
  static void write(Writer& w, const native::LiveFlag& v) { w.boolean(v.live); }
  static Status read(TokenKind kind, std::string_view, native::LiveFlag& out) {
    // Only true and false tokens are accepted. Numbers, strings and any other token kind fail with
    // ErrWrongKind, and the ignored text argument is not looked at.
    if (kind != TokenKind::trueValue && kind != TokenKind::falseValue) return fail(ErrWrongKind());
    out.live = kind == TokenKind::trueValue;
    return ok();
  }
};

}  // namespace zorv::json
