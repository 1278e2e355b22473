/*
 * Produces the text of native presentation metadata documents for tests, plus variants that differ
 * from a valid baseline by chosen edits. NativeMetadataBuilder turns a Profile into a Node tree:
 * header members, the feature list derived from the protocol, capacity and families, the abi
 * structure tables from StructLayout, and then the inventory. A Mutation is applied to that tree
 * by path, and the tree is dumped compactly in member order. expectMessages joins these steps,
 * building one mutated document per Case and comparing a parse's answer with the expected message.
 */
#pragma once

// Writes valid native presentation metadata documents for a protocol, a
// capacity profile and a set of optional families, and mutates them one
// member at a time. The structure and member tables here are typed from the
// document's description, not taken from the parser, so that a wrong table
// in one shows up against the other.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorv::native::testing {

// A JSON tree that keeps member order and repeated keys, so a test can write
// exactly the bytes it means.
struct Node {
  // raw holds text that dump writes out verbatim, so a document need not be valid JSON.
  enum class Kind { null, boolean, integer, number, string, array, object, raw };
  Kind kind = Kind::null;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  Node() = default;
  // Taking nullptr yields a null node, so tests can write nullptr for a JSON null.
  Node(std::nullptr_t) {}
  Node(bool v) : kind(Kind::boolean), b(v) {}
  Node(int v) : kind(Kind::integer), i(v) {}
  Node(std::int64_t v) : kind(Kind::integer), i(v) {}
  Node(double v) : kind(Kind::number), d(v) {}
  // Without this overload a string literal would convert to bool, since a pointer-to-bool
  // conversion beats the user-defined conversion to std::string.
  Node(const char* v) : kind(Kind::string), s(v) {}
  Node(std::string v) : kind(Kind::string), s(std::move(v)) {}

  static Node object() {
    Node n;
    n.kind = Kind::object;
    return n;
  }
  static Node array(std::vector<Node> items = {}) {
    Node n;
    n.kind = Kind::array;
    n.items = std::move(items);
    return n;
  }
  static Node rawText(std::string text) {
    Node n;
    n.kind = Kind::raw;
    n.s = std::move(text);
    return n;
  }
  static Node ints(std::initializer_list<std::int64_t> v) {
    Node n = array();
    for (auto x : v) n.items.emplace_back(x);
    return n;
  }
  static Node strings(std::initializer_list<const char*> v) {
    Node n = array();
    for (auto x : v) n.items.emplace_back(x);
    return n;
  }

  // Returns the first member with that key. The pointer is invalidated once members grows.
  Node* find(std::string_view key) {
    for (auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // Replaces the member of that name or appends it.
  Node& set(std::string key, Node v) {
    // Only the first match is replaced; duplicates added by a repeat mutation stay as they are.
    if (Node* n = find(key)) return *n = std::move(v);
    members.emplace_back(std::move(key), std::move(v));
    return members.back().second;
  }
  Node& push(Node v) {
    items.push_back(std::move(v));
    return items.back();
  }

  // Writes compact JSON with no whitespace, keeping items and members in stored order, including
  // repeated keys.
  void dump(std::string& out) const {
    switch (kind) {
      case Kind::null:
        out += "null";
        break;
      case Kind::boolean:
        out += b ? "true" : "false";
        break;
      case Kind::integer:
        out += std::to_string(i);
        break;
      case Kind::number:
        out += fmt::format("{}", d);
        break;
      case Kind::string:
        quote(out, s);
        break;
      case Kind::raw:
        out += s;
        break;
      case Kind::array:
        out += '[';
        for (std::size_t k = 0; k < items.size(); ++k) {
          if (k) out += ',';
          items[k].dump(out);
        }
        out += ']';
        break;
      case Kind::object:
        out += '{';
        for (std::size_t k = 0; k < members.size(); ++k) {
          if (k) out += ',';
          quote(out, members[k].first);
          out += ':';
          members[k].second.dump(out);
        }
        out += '}';
        break;
    }
  }
  [[nodiscard]] std::string dump() const {
    std::string out;
    dump(out);
    return out;
  }

  static void quote(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
};

// A path of member names and list positions; member names may hold dots.
using Path = std::vector<std::string>;

// One change to a baseline: set, remove or repeat the member at a path,
// append raw text after the document, or several of these in order.
struct Mutation {
  // path and value serve set, remove and repeat, text serves append, and parts serves all, which
  // applies them in order.
  enum class Op { set, remove, repeat, append, all } op = Op::set;
  Path path;
  Node value;
  std::string text;
  std::vector<Mutation> parts;
};

// The aggregate initialisers follow the member order op, path, value, text, parts.
inline Mutation setAt(Path p, Node v) { return {Mutation::Op::set, std::move(p), std::move(v), {}, {}}; }
inline Mutation removeAt(Path p) { return {Mutation::Op::remove, std::move(p), {}, {}, {}}; }
inline Mutation repeatAt(Path p, Node v) {
  return {Mutation::Op::repeat, std::move(p), std::move(v), {}, {}};
}
inline Mutation appendText(std::string t) { return {Mutation::Op::append, {}, {}, std::move(t), {}}; }
inline Mutation allOf(std::vector<Mutation> parts) {
  return {Mutation::Op::all, {}, {}, {}, std::move(parts)};
}

// Walks to the parent of the path's last segment, creating objects on the way.
inline Node& parentOf(Node& root, const Path& path) {
  // Each numeric segment indexes an existing array element, and at() throws if it is out of range.
  // A node that is neither array nor object is replaced by an empty object, and a missing member
  // is created as one, so a set can reach any depth of object members.
  Node* cur = &root;
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    if (cur->kind == Node::Kind::array) {
      cur = &cur->items.at(std::stoul(path[k]));
      continue;
    }
    if (cur->kind != Node::Kind::object) *cur = Node::object();
    Node* next = cur->find(path[k]);
    cur = next ? next : &cur->set(path[k], Node::object());
  }
  return *cur;
}

inline void applyInPlace(Node& doc, const Mutation& m) {
  if (m.op == Mutation::Op::all) {
    for (const Mutation& part : m.parts) applyInPlace(doc, part);
    return;
  }
  if (m.op == Mutation::Op::append) {
    // The document collapses to raw text, so append turns whatever is already built into a string
    // and adds bytes after it.
    doc = Node::rawText(doc.dump() + m.text);
    return;
  }
  if (m.path.empty()) {
    // An empty path replaces the whole document; for remove, value is the default null node.
    doc = m.value;
    return;
  }
  Node& parent = parentOf(doc, m.path);
  const std::string& last = m.path.back();
  // At an array the last segment is an index: remove erases that element, the index equal to the
  // size appends, and any other index replaces via at(). repeat acts like set here.
  if (parent.kind == Node::Kind::array) {
    const std::size_t at = std::stoul(last);
    if (m.op == Mutation::Op::remove) {
      parent.items.erase(parent.items.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (at == parent.items.size()) {
      parent.items.push_back(m.value);
    } else {
      parent.items.at(at) = m.value;
    }
    return;
  }
  if (parent.kind != Node::Kind::object) parent = Node::object();
  switch (m.op) {
    case Mutation::Op::set:
      parent.set(last, m.value);
      break;
    case Mutation::Op::remove:
      // Removes every member with that name, including repeats.
      std::erase_if(parent.members, [&](const auto& kv) { return kv.first == last; });
      break;
    case Mutation::Op::repeat:
      // Appends even when the name exists, giving the dumped object a duplicate key.
      parent.members.emplace_back(last, m.value);
      break;
    case Mutation::Op::append:
    case Mutation::Op::all:
      break;
  }
}

inline std::string applyMutation(Node doc, const Mutation& m) {
  // doc is a by-value copy, so the caller's tree is never changed.
  applyInPlace(doc, m);
  return doc.dump();
}

// A structure member {offset, bytes} and the path to one.
inline Node memberNode(std::int64_t offset, std::int64_t bytes) {
  // Members are set in the order offset, then bytes, matching what StructLayout::node writes.
  Node m = Node::object();
  m.set("offset", offset);
  m.set("bytes", bytes);
  return m;
}
// structMember("S", "m") gives abi, structs, S, fields, m; memberBytes then adds bytes to that
// path.
inline Path structMember(std::string structure, std::string member) {
  return {"abi", "structs", std::move(structure), "fields", std::move(member)};
}
inline Path structBytes(std::string structure) { return {"abi", "structs", std::move(structure), "bytes"}; }
// The member's bytes alone, keeping its offset.
inline Mutation memberBytes(std::string structure, std::string member, std::int64_t bytes) {
  Path p = structMember(std::move(structure), std::move(member));
  p.push_back("bytes");
  return setAt(std::move(p), bytes);
}
inline Mutation memberOffset(std::string structure, std::string member, std::int64_t offset) {
  Path p = structMember(std::move(structure), std::move(member));
  p.push_back("offset");
  return setAt(std::move(p), offset);
}

// A list of n copies of one value.
inline Node repeated(const Node& value, std::size_t n) {
  // Each of the n items is a copy of value.
  Node list = Node::array();
  list.items.assign(n, value);
  return list;
}

enum class Capacity { none, adaptive, fixed, extended };

// Capacity::none gives an empty view, and features() adds no capacity name in that case.
inline std::string_view capacityFeature(Capacity c) {
  switch (c) {
    case Capacity::adaptive:
      return "adaptive-widget-capacity-v1";
    case Capacity::fixed:
      return "fixed-native-capacity-v1";
    case Capacity::extended:
      return "extended-native-capacity-v1";
    case Capacity::none:
      break;
  }
  return {};
}

// The optional families a baseline can carry; each brings its feature names
// and the data that makes them hold.
enum class Family {
  // The order of this enum orders the set in Profile.
  pageTelemetry,
  tabs,
  runtimePanels,
  widgetLayouts,
  personalLayouts,
  telemetryMonitoring,
  variableCatalogs,
  alarmConfiguration,
  historyMapping,
  lineRecipes,
  runtimeVariables,
  leafDisplay,
  alarmScope,
  windowsAlias,
  liveCharts,
  transactionalRecipes,
  internalState,
  indexedSignals,
  builderSlots,
};

// The defaults describe protocol 34 with no capacity feature and no optional families.
struct Profile {
  int protocol = 34;
  Capacity capacity = Capacity::none;
  std::set<Family> families;
};

inline std::string hex64(char c) { return std::string(64, c); }

// Lays the members of one structure end to end.
struct StructLayout {
  // Example: add("a", 4).add("b", 8) gives a at offset 0 and b at offset 4, with pos 12; at("c",
  // 20, 4) then raises pos to 24.
  explicit StructLayout(std::string n) : name(std::move(n)) {}
  std::string name;
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> members;
  std::int64_t pos = 0;
  // -1 means the size is the end of the last-placed member; a value of 0 or more overrides it.
  std::int64_t bytes = -1;

  StructLayout& add(std::string member, std::int64_t size) {
    members.push_back({std::move(member), {pos, size}});
    pos += size;
    return *this;
  }
  StructLayout& addAll(std::initializer_list<std::pair<const char*, std::int64_t>> list) {
    for (const auto& [m, size] : list) add(m, size);
    return *this;
  }
  // Placing a member earlier than pos leaves pos as it is, so overlaps and gaps can be written on
  // purpose.
  StructLayout& at(std::string member, std::int64_t offset, std::int64_t size) {
    members.push_back({std::move(member), {offset, size}});
    pos = std::max(pos, offset + size);
    return *this;
  }
  [[nodiscard]] std::int64_t size() const { return bytes >= 0 ? bytes : pos; }
  [[nodiscard]] Node node() const {
    Node fields = Node::object();
    for (const auto& [m, ob] : members) {
      Node mem = Node::object();
      mem.set("offset", ob.first);
      mem.set("bytes", ob.second);
      fields.set(m, std::move(mem));
    }
    Node n = Node::object();
    n.set("bytes", size());
    n.set("fields", std::move(fields));
    return n;
  }
};

class NativeMetadataBuilder {
 public:
  explicit NativeMetadataBuilder(Profile p) : p_(std::move(p)) {}

  [[nodiscard]] bool has(Family f) const { return p_.families.contains(f); }

  // The order of the names is fixed by these checks rather than by the order of the families set.
  // Protocols from 33 up add the numeric transform name first.
  [[nodiscard]] std::vector<std::string> features() const {
    std::vector<std::string> f;
    auto add = [&](std::string_view name) { f.emplace_back(name); };
    if (p_.protocol >= 33) add("native-numeric-transform-v1");
    if (p_.capacity != Capacity::none) add(capacityFeature(p_.capacity));
    // Any of these five families needs the page-scoped telemetry feature, but it is added only
    // once.
    if (has(Family::pageTelemetry) || has(Family::tabs) || has(Family::runtimePanels) ||
        has(Family::telemetryMonitoring) || has(Family::liveCharts)) {
      add("page-scoped-telemetry-v1");
    }
    if (has(Family::tabs)) add("widget-tabs-v1");
    if (has(Family::runtimePanels)) add("runtime-panels-v1");
    if (has(Family::widgetLayouts)) add("native-builder-image-anchors-v1");
    if (has(Family::personalLayouts)) add("native-runtime-personal-widget-layout-v1");
    if (has(Family::telemetryMonitoring)) add("native-telemetry-monitoring-v1");
    if (has(Family::variableCatalogs)) add("native-variable-list-member-tree-v1");
    if (has(Family::alarmConfiguration)) add("native-alarm-configuration-widgets-v1");
    if (has(Family::historyMapping)) add("native-history-mapping-selection-v1");
    if (has(Family::lineRecipes)) add("native-line-recipes-v1");
    if (has(Family::runtimeVariables)) add("native-runtime-variables-v1");
    if (has(Family::leafDisplay)) add("leaf-display-metadata-v1");
    if (has(Family::alarmScope)) add("alarm-widget-scope-v1");
    if (has(Family::windowsAlias)) add("windows-network-alias-v1");
    if (has(Family::liveCharts)) {
      add("native-chart-live-series-v1");
      add("native-chart-reference-lines-v1");
    }
    if (has(Family::transactionalRecipes)) add("native-transactional-recipe-dispatch-v1");
    if (has(Family::internalState)) {
      add("native-runtime-internal-variables-v1");
      add("native-runtime-internal-composites-v1");
      add("native-maintained-state-buttons-v1");
    }
    if (has(Family::indexedSignals)) add("native-dynamic-array-references-v1");
    if (has(Family::builderSlots)) add("native-page-builder-local-state-v1");
    return f;
  }

  [[nodiscard]] std::int64_t widgetCount() const {
    // An adaptive capacity gets 300 widgets; every other capacity gets 4.
    if (p_.capacity == Capacity::adaptive) return 300;
    return 4;
  }

  [[nodiscard]] Node build() const {
    // Members are written in this order, and inventory adds its members after abi.
    Node doc = Node::object();
    doc.set("formatVersion", 1);
    doc.set("protocol", p_.protocol);
    doc.set("identity", "00000000000000aF");
    doc.set("projectId", "plant-project");
    Node feats = Node::array();
    for (const auto& f : features()) feats.push(f);
    doc.set("requiredFeatures", std::move(feats));
    doc.set("abi", abi());
    inventory(doc);
    return doc;
  }

  [[nodiscard]] std::string text() const { return build().dump(); }
  // Each call builds a fresh baseline, so mutations never pile up across calls.
  [[nodiscard]] std::string mutated(const Mutation& m) const { return applyMutation(build(), m); }

  // The structures in the order they are written.
  [[nodiscard]] std::vector<StructLayout> structures() const;

  // What the baseline writes for one structure and member, -1 when absent.
  [[nodiscard]] std::int64_t sizeOf(std::string_view structure) const {
    // structures() is rebuilt on every lookup. An unknown structure gives -1.
    for (const StructLayout& s : structures()) {
      if (s.name == structure) return s.size();
    }
    return -1;
  }
  [[nodiscard]] std::pair<std::int64_t, std::int64_t> memberOf(std::string_view structure,
                                                               std::string_view member) const {
    // The pair is {offset, bytes}; either name being unknown gives {-1, -1}.
    for (const StructLayout& s : structures()) {
      if (s.name != structure) continue;
      for (const auto& [name, ob] : s.members) {
        if (name == member) return ob;
      }
    }
    return {-1, -1};
  }

 private:
  [[nodiscard]] Node abi() const {
    Node structs = Node::object();
    for (const StructLayout& s : structures()) structs.set(s.name, s.node());
    Node a = Node::object();
    a.set("formatVersion", 1);
    // The abi block repeats the document's formatVersion and protocol values.
    a.set("protocol", p_.protocol);
    a.set("endian", "little");
    a.set("structs", std::move(structs));
    return a;
  }

  void inventory(Node& doc) const;

  Profile p_;
};

// The baseline's feature list with some names dropped and others appended.
inline Mutation featuresOf(const Profile& p, std::initializer_list<std::string_view> drop,
                           std::initializer_list<std::string_view> add = {}) {
  // Dropped names are filtered out of the baseline list in place, and added names go to the end.
  // For example, dropping the numeric transform name from protocol 34 leaves the remaining names
  // in baseline order.
  Node list = Node::array();
  for (const std::string& name : NativeMetadataBuilder(p).features()) {
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) list.push(name);
  }
  for (std::string_view name : add) list.push(std::string(name));
  return setAt({"requiredFeatures"}, std::move(list));
}

// One baseline, one mutation and the message the parse must give; no
// message means the parse must succeed.
struct Case {
  // A null message means the parse is expected to answer "ok".
  const char* name;
  Profile profile;
  Mutation mutation;
  const char* message;
};

// Runs a table through a parse that answers "ok" or its error's text.
template <class Parse>
void expectMessages(const std::vector<Case>& cases, Parse parse) {
  for (const Case& c : cases) {
    // Each case builds its own baseline from its profile. The case name is streamed into a failing
    // EXPECT_EQ so the failing row can be found.
    const std::string doc = NativeMetadataBuilder(c.profile).mutated(c.mutation);
    EXPECT_EQ(parse(doc), c.message ? c.message : "ok") << c.name;
  }
}

}  // namespace zorv::native::testing

#include "native_metadata_builder_impl.hpp"
