// The layout expectations: one wrong member per row, each against the
// baseline of the profile that carries the member.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/native/test_support.hpp"

namespace zorv::native {
namespace {

using testing::allOf;
using testing::Capacity;
using testing::Case;
using testing::Family;
using testing::memberBytes;
using testing::memberNode;
using testing::memberOffset;
using testing::NativeMetadataBuilder;
using testing::Node;
using testing::Profile;
using testing::removeAt;
using testing::setAt;
using testing::structBytes;
using testing::structMember;

// Rows labelled p34 run against this profile, and p31 and p32 rows against the two below. Each
// profile has no capacity setting and no families, so a row that needs a feature family declares
// its own profile.
const Profile kBase{34, Capacity::none, {}};
const Profile kP31{31, Capacity::none, {}};
const Profile kP32{32, Capacity::none, {}};

// A structure of `members` one-byte members over `bytes` bytes, beside the
// two members the scalar rule wants of `point`.
Node pointWith(int members, std::int64_t bytes) {
  // The two members sit back to back: "at" covers bytes 0 to 8 and "value" covers bytes 8 to 16. A
  // call with bytes of 16 therefore has value ending exactly at the structure's end.
  Node fields = Node::object();
  fields.set("at", memberNode(0, 8));
  fields.set("value", memberNode(8, 8));
  // Extras start at index 2, so the member count is members when members is at least 2, and never
  // fewer than the two fixed members. For example, pointWith(257, 16) gives at, value and extra2
  // to extra256, which is 257 members. Every extra is one byte at offset 0, so the extras overlap
  // "at" and the structure's bytes do not grow.
  for (int i = 2; i < members; ++i) fields.set("extra" + std::to_string(i), memberNode(0, 1));
  Node layout = Node::object();
  // The structure's size is set by the caller and is not computed from the members.
  layout.set("bytes", bytes);
  layout.set("fields", std::move(fields));
  return layout;
}

// Each call builds a fresh builder for the profile. Sizes read here are therefore the untouched
// baseline for that profile, not a size changed by any row.
std::int64_t sizeIn(const Profile& p, const char* structure) {
  return NativeMetadataBuilder(p).sizeOf(structure);
}

// Each row pairs a profile with one change and the exact message expected. A null message marks
// the rows named as passing.
TEST(AbiLayout, TargetsInventoryDisplayAndNumericMembers) {
  const Profile leaf{34, Capacity::none, {Family::leafDisplay}};
  const Profile scope{34, Capacity::none, {Family::alarmScope}};
  // The messages are held once so that rows sharing a rule compare against the same text.
  const char* const indexed = "native indexed reference layout incompatible";
  const char* const outside = "native member outside its structure";
  const char* const structure = "invalid native structure layout";
  // Several rows come in pairs that bracket a bound. A structure of 4194304 bytes (4 × 1024 ×
  // 1024) passes and 4194305 fails. A point with 256 members passes and 257 fails. A member ending
  // at byte 16 passes. The INT64_MIN row must still be reported outside the structure, even though
  // offset plus that size comes out far below the structure's end. The alarm line row under kBase
  // passes, while the same member is checked under the alarmScope profile. The renamed row gives
  // "spot" a well-formed two-member layout, so only the absence of "point" can explain the
  // failure.
  expectCases({
      {"p32 sample target_step 4", kP32, memberBytes("sample", "target_step", 4), indexed},
      {"p32 request without target_version", kP32, removeAt(structMember("request", "target_version")),
       indexed},
      {"p34 sample target_flags 8", kBase, memberBytes("sample", "target_flags", 8), indexed},
      {"p31 request target_version", kP31,
       setAt(structMember("request", "target_version"), memberNode(0, 33)),
       "native protocol31 cannot carry indexed target versions"},
      {"p31 sample target_version", kP31, setAt(structMember("sample", "target_version"), memberNode(0, 1)),
       "native protocol31 cannot carry indexed target versions"},
      {"p31 target_version of 0 bytes passes rule 1, not rule 2", kP31,
       setAt(structMember("request", "target_version"), memberNode(0, 0)), outside},
      {"p31 target_flags alone passes", kP31, setAt(structMember("sample", "target_flags"), memberNode(0, 4)),
       nullptr},
      {"required structure renamed", kBase,
       allOf({removeAt({"abi", "structs", "point"}), setAt({"abi", "structs", "spot"}, pointWith(2, 16))}),
       structure},
      {"structure of 0 bytes", kBase, setAt(structBytes("point"), 0), structure},
      {"structure of 4 MiB passes the bound", kBase, setAt(structBytes("recipeRequest"), 4194304), nullptr},
      {"structure of 4 MiB and 1 byte", kBase, setAt(structBytes("recipeRequest"), 4194305), structure},
      {"structure without members", kBase, setAt({"abi", "structs", "point", "fields"}, Node::object()),
       structure},
      {"256 members pass", kBase, setAt({"abi", "structs", "point"}, pointWith(256, 16)), nullptr},
      {"257 members", kBase, setAt({"abi", "structs", "point"}, pointWith(257, 16)), structure},
      {"member at offset -1", kBase, memberOffset("point", "at", -1), outside},
      {"member one byte past the end", kBase, memberOffset("point", "value", 9), outside},
      {"member ending at the end passes", kBase, setAt(structMember("point", "extra"), memberNode(15, 1)),
       nullptr},
      {"member of INT64_MIN bytes", kBase, memberBytes("point", "at", INT64_MIN), outside},
      {"leaf display unit 5", leaf, memberBytes("recipeRow", "display_unit", 5),
       "native leaf metadata layout incompatible"},
      {"leaf display label missing", leaf, removeAt(structMember("recipeRow", "display_label")),
       "native leaf metadata layout incompatible"},
      {"numeric feature at 32", kP32,
       setAt({"requiredFeatures"}, Node::strings({"native-numeric-transform-v1"})),
       "numeric native metadata requires protocol33"},
      {"recipeRow display_scaled 3", kBase, memberBytes("recipeRow", "display_scaled", 3),
       "native numeric metadata layout incompatible"},
      {"sample numeric_format 16", kBase, memberBytes("sample", "numeric_format", 16),
       "native indexed numeric metadata layout incompatible"},
      {"sample numeric_decimals missing", kBase, removeAt(structMember("sample", "numeric_decimals")),
       "native indexed numeric metadata layout incompatible"},
      {"p32 sample numeric_format", kP32, setAt(structMember("sample", "numeric_format"), memberNode(0, 17)),
       "native numeric wire layout cannot be downgraded"},
      {"p31 recipeRow display_format", kP31,
       setAt(structMember("recipeRow", "display_format"), memberNode(0, 4)),
       "native numeric wire layout cannot be downgraded"},
      {"alarm line scope 2", scope, memberBytes("request", "alarms.line", 2),
       "native alarm widget line scope layout incompatible"},
      {"alarm line scope missing", scope, removeAt(structMember("request", "alarms.line")),
       "native alarm widget line scope layout incompatible"},
      {"alarm line without its feature passes", kBase,
       setAt(structMember("request", "alarms.line"), memberNode(0, 8)), nullptr},
  });
}

// Rules 7 to 12: a member of another size, or a nested structure that grew
// while the member holding it did not.
TEST(AbiLayout, OperatorChannelMemberSizes) {
  // This protocol 31 profile carries the windowsAlias family. The interface name rows fail at 33
  // bytes under it, but at 129 bytes under kBase.
  const Profile alias{31, Capacity::none, {Family::windowsAlias}};
  const char* const maintenance = "native maintenance layout incompatible";
  const char* const panel = "native panel administration layout incompatible";
  const char* const admin = "native administration layout incompatible";
  const char* const scalar = "native scalar layout incompatible";
  const char* const host = "native host-control layout incompatible";
  const char* const profile = "native profile layout incompatible";
  // The size is read from kBase, so this helper only fits kBase rows, which are the only rows that
  // use it. Each row sets the nested structure to its baseline size plus one while the member that
  // holds it keeps its size. A baseline of N bytes becomes N + 1.
  auto grown = [](const char* structure) {
    return setAt(structBytes(structure), sizeIn(kBase, structure) + 1);
  };
  // Rows are grouped by the message they expect. A structure grown under a container reports that
  // container's message: maintenance, panel, administration or host-control.
  expectCases({
      {"request maintenance_lease 36", kBase, memberBytes("request", "maintenance_lease", 36), maintenance},
      {"request maintenance_operation missing", kBase,
       removeAt(structMember("request", "maintenance_operation")), maintenance},
      {"maintenance grew under snapshot", kBase, grown("maintenance"), maintenance},
      {"maintenance message 512", kBase, memberBytes("maintenance", "message", 512), maintenance},
      {"maintenance lease_id 36", kBase, memberBytes("maintenance", "lease_id", 36), maintenance},
      {"request panel enrolled 8", kBase, memberBytes("request", "panel_edit.panel.enrolled", 8), panel},
      {"snapshot panels.code 8", kBase, memberBytes("snapshot", "panels.code", 8), panel},
      {"panelRecord grew under panels.rows", kBase, grown("panelRecord"), panel},
      {"panelRecord id 64", kBase, memberBytes("panelRecord", "id", 64), panel},
      {"request user_edit.password 72", kBase, memberBytes("request", "user_edit.password", 72), admin},
      {"userFilter grew under the query filters", kBase, grown("userFilter"), admin},
      {"userFilter value 512", kBase, memberBytes("userFilter", "value", 512), admin},
      {"snapshot users.offset 8", kBase, memberBytes("snapshot", "users.offset", 8), admin},
      {"groupRecord grew under groups.rows", kBase, grown("groupRecord"), admin},
      {"userRecord grew under users.rows", kBase, grown("userRecord"), admin},
      {"groupRecord name 256", kBase, memberBytes("groupRecord", "name", 256), admin},
      {"userRecord erasable missing", kBase, removeAt(structMember("userRecord", "erasable")), admin},
      {"request alarms.ended_to 4", kBase, memberBytes("request", "alarms.ended_to", 4), scalar},
      {"snapshot text_size 8", kBase, memberBytes("snapshot", "text_size", 8), scalar},
      {"snapshot machine_alarms 255", kBase, memberBytes("snapshot", "machine_alarms", 255), scalar},
      {"sample reserved 8", kBase, memberBytes("sample", "reserved", 8), scalar},
      {"connection status 8", kBase, memberBytes("connection", "status", 8), scalar},
      {"history to_ms 4", kBase, memberBytes("history", "to_ms", 4), scalar},
      {"point value 4", kBase, memberBytes("point", "value", 4), scalar},
      {"alarms quality 8", kBase, memberBytes("alarms", "quality", 8), scalar},
      {"alarmRow group 2", kBase, memberBytes("alarmRow", "group", 2), scalar},
      {"recipeRequest member_targets 39999", kBase, memberBytes("recipeRequest", "member_targets", 39999),
       scalar},
      {"recipeReply changed_rows 1249", kBase, memberBytes("recipeReply", "changed_rows", 1249), scalar},
      {"recipeRow revision 4", kBase, memberBytes("recipeRow", "revision", 4), scalar},
      {"request system_operation 8", kBase, memberBytes("request", "system_operation", 8), host},
      {"snapshot system.queue_id 36", kBase, memberBytes("snapshot", "system.queue_id", 36), host},
      {"interface name 129 without the alias", kBase, memberBytes("networkInterface", "name", 129), host},
      {"interface name 33 with the alias", alias, memberBytes("networkInterface", "name", 33), host},
      {"transaction interface_name 33 with the alias", alias,
       memberBytes("networkTransaction", "interface_name", 33), host},
      {"request interface_name 129 without the alias", kBase,
       memberBytes("networkRequest", "interface_name", 129), host},
      {"networkConfiguration grew under the request", kBase, grown("networkConfiguration"), host},
      {"networkInterface grew under the reply", kBase, grown("networkInterface"), host},
      {"networkTransaction grew under the reply", kBase, grown("networkTransaction"), host},
      {"networkReply message 512", kBase, memberBytes("networkReply", "message", 512), host},
      {"request profile.password 72", kBase, memberBytes("request", "profile.password", 72), profile},
      {"snapshot profile.error 8", kBase, memberBytes("snapshot", "profile.error", 8), profile},
      {"snapshot user.profile_revision missing", kBase,
       removeAt(structMember("snapshot", "user.profile_revision")), profile},
  });
}

TEST(AbiLayout, AccountUnionAndTextMembers) {
  const Profile vars{34, Capacity::none, {Family::runtimeVariables}};
  // One baseline builder serves the three kBase lookups below. memberOf gives a pair whose first
  // element is used as an offset and whose second as a size.
  const NativeMetadataBuilder base(kBase);
  // The rows place other members relative to this offset and to the connections offset. Examples
  // are u - 3, u + 8 and u - 8, which move a member into, past or before the start of the union.
  const std::int64_t u = base.memberOf("snapshot", "groups.request_id").first;
  const std::int64_t c = base.memberOf("snapshot", "connections").first;
  // Placing panels.rows at c - panelRows makes it end exactly at connections, which is the passing
  // row. One more byte of offset makes it overlap by one byte and fail.
  const std::int64_t panelRows = base.memberOf("snapshot", "panels.rows").second;
  // The user_role member is read from the runtimeVariables profile, the one whose rows carry it.
  // kBase rows only add it through setAt and expect the feature message.
  const auto [roleOffset, roleBytes] = NativeMetadataBuilder(vars).memberOf("snapshot", "user_role");
  // This is the baseline snapshot size under vars. The "past the next 8" row adds 8 to it.
  const std::int64_t snapshot = sizeIn(vars, "snapshot");
  const char* const account = "native runtime account layout incompatible";
  const char* const unionLayout = "native administration union layout incompatible";
  const char* const rows = "native administration rows outside union";
  const char* const text = "native text layout incompatible";
  // The "not rounded up" row sets the snapshot size to the end of user_role. If that end were
  // already a multiple of 8, the row would equal the baseline and could not fail. For example, an
  // end at 1003 would round to 1008 in the baseline, while the row sets 1003.
  ASSERT_NE((roleOffset + roleBytes) % 8, 0) << "the baseline should need the rounding";
  // The text rows show 1-byte members being rejected. The connection message pair also shows that
  // 2 bytes pass where 1 fails.
  expectCases({
      {"user_id 64", vars, memberBytes("snapshot", "user_id", 64), account},
      {"user_role 34", vars, memberBytes("snapshot", "user_role", 34), account},
      {"user_id apart from the text", vars,
       memberOffset("snapshot", "user_id",
                    NativeMetadataBuilder(vars).memberOf("snapshot", "user_id").first + 1),
       account},
      {"user_role apart from user_id", vars, memberOffset("snapshot", "user_role", roleOffset + 1), account},
      {"snapshot not rounded up", vars, setAt(structBytes("snapshot"), roleOffset + roleBytes), account},
      {"snapshot rounded past the next 8", vars, setAt(structBytes("snapshot"), snapshot + 8), account},
      {"user_id without the feature", kBase, setAt(structMember("snapshot", "user_id"), memberNode(0, 65)),
       "native runtime account layout requires its feature"},
      {"user_role without the feature", kBase, setAt(structMember("snapshot", "user_role"), memberNode(0, 1)),
       "native runtime account layout requires its feature"},
      {"admin_kind 8", kBase, memberBytes("snapshot", "admin_kind", 8), unionLayout},
      {"admin_kind reaching into the union", kBase, memberOffset("snapshot", "admin_kind", u - 3),
       unionLayout},
      {"users area apart", kBase, memberOffset("snapshot", "users.request_id", u + 8), unionLayout},
      {"panels area apart", kBase, memberOffset("snapshot", "panels.request_id", u - 8), unionLayout},
      {"connections at the union's start", kBase, memberOffset("snapshot", "connections", u), unionLayout},
      {"group rows before the union", kBase, memberOffset("snapshot", "groups.rows", u - 4), rows},
      {"panel rows past the connections", kBase, memberOffset("snapshot", "panels.rows", c - panelRows + 1),
       rows},
      {"panel rows ending at the connections pass", kBase,
       memberOffset("snapshot", "panels.rows", c - panelRows), nullptr},
      {"request session_token 1", kBase, memberBytes("request", "session_token", 1), text},
      {"request activation_code missing", kBase, removeAt(structMember("request", "activation_code")), text},
      {"snapshot user.panel.token 1", kBase, memberBytes("snapshot", "user.panel.token", 1), text},
      {"snapshot text 1", kBase, memberBytes("snapshot", "text", 1), text},
      {"connection message 1", kBase, memberBytes("connection", "message", 1), text},
      {"connection message 2 passes", kBase, memberBytes("connection", "message", 2), nullptr},
  });
}

TEST(AbiLayout, CapacityProfilesAndResponseCapacities) {
  const Profile extended{34, Capacity::extended, {}};
  const Profile fixed{32, Capacity::fixed, {}};
  const Profile adaptive{34, Capacity::adaptive, {}};
  // The fixed builder is kept for the field lookup. The samples row below needs the sample size
  // from the same profile again through sizeIn.
  const NativeMetadataBuilder fx(fixed);
  const auto [fieldsOffset, fieldsBytes] = fx.memberOf("snapshot", "fields");
  // The widgets offset feeds the overlap row at widgetsOffset + 511, which shares the last byte of
  // the 512-byte widgets member.
  const auto [widgetsOffset, widgetsBytes] = NativeMetadataBuilder(adaptive).memberOf("snapshot", "widgets");
  const char* const ext = "native extended capacity layout incompatible";
  const char* const fix = "native fixed capacity layout incompatible";
  const char* const adapt = "native adaptive widget capacity layout incompatible";
  const char* const archive = "native archive response capacity invalid";
  const char* const recipe = "native recipe text/row capacity invalid";
  // The adaptive rows compare counts against this 512-byte baseline. If the baseline differed, the
  // 256 and 512 byte rows would no longer test what their names state.
  ASSERT_EQ(widgetsBytes, 512);
  // Cases go in a vector so that the loop below can append to it. Under adaptive with 512 bytes,
  // counts of 256 and 513 fail and 257 passes. With both count and bytes set to 256, the row
  // passes. Sized rows multiply an entry count by an element size. For example, 1999 × 16 gives
  // history points of 31984 bytes.
  std::vector<Case> cases = {
      {"extended snapshot 8 larger", extended,
       setAt(structBytes("snapshot"), sizeIn(extended, "snapshot") + 8), ext},
      {"extended sample 136 without monitoring", extended, setAt(structBytes("sample"), 136), ext},
      {"extended fields moved", extended,
       memberOffset("snapshot", "fields",
                    NativeMetadataBuilder(extended).memberOf("snapshot", "fields").first + 8),
       ext},
      {"extended samples too close", extended,
       memberOffset("snapshot", "samples",
                    NativeMetadataBuilder(extended).memberOf("snapshot", "fields").first + 4095),
       ext},
      {"extended widgets 4095", extended, memberBytes("snapshot", "widgets", 4095), ext},
      {"fixed fields apart from widgets", fixed, memberOffset("snapshot", "fields", fieldsOffset + 1), fix},
      {"fixed samples inside fields", fixed,
       memberOffset("snapshot", "samples", fieldsOffset + fieldsBytes - 1), fix},
      {"fixed samples for 4095", fixed, memberBytes("snapshot", "samples", 4095 * sizeIn(fixed, "sample")),
       fix},
      {"fixed fields 2048", fixed, memberBytes("snapshot", "fields", 2048), fix},
      {"adaptive 300 widgets in 256 bytes", adaptive, memberBytes("snapshot", "widgets", 256), adapt},
      {"adaptive 513 widgets in 512 bytes", adaptive, setAt({"counts", "widgets"}, 513), adapt},
      {"adaptive 256 widgets in 512 bytes", adaptive, setAt({"counts", "widgets"}, 256), adapt},
      {"adaptive 256 widgets in 256 bytes", adaptive,
       allOf({setAt({"counts", "widgets"}, 256), memberBytes("snapshot", "widgets", 256)}), nullptr},
      {"adaptive 257 widgets in 512 bytes", adaptive, setAt({"counts", "widgets"}, 257), nullptr},
      {"adaptive fields inside widgets", adaptive, memberOffset("snapshot", "fields", widgetsOffset + 511),
       adapt},
      {"no capacity feature, widgets 512", kBase, memberBytes("snapshot", "widgets", 512),
       "native larger widget layout requires an explicit capacity feature"},
      {"history points for 1999", kBase, memberBytes("history", "points", 1999 * 16), archive},
      {"point grew under history points", kBase, setAt(structBytes("point"), 17), archive},
      {"alarm rows for 99", kBase, memberBytes("alarms", "rows", 99 * sizeIn(kBase, "alarmRow")), archive},
      {"alarms text 32767", kBase, memberBytes("alarms", "text", 32767), archive},
      {"request alarms.search 512", kBase, memberBytes("request", "alarms.search", 512), archive},
      {"recipe reply rows for 31", kBase, memberBytes("recipeReply", "rows", 31 * sizeIn(kBase, "recipeRow")),
       recipe},
  };
  // The tuple type is deduced from the first entry, making minimum an int for every row. Each
  // entry yields one failing and one passing row. For example, recipeRequest name fails at 640 and
  // passes at 641.
  for (auto [structure, member, minimum] : {std::tuple{"recipeRequest", "snapshot", 65},
                                            {"recipeRequest", "name", 641},
                                            {"recipeRequest", "notes", 8001},
                                            {"recipeRequest", "search", 257},
                                            {"recipeRequest", "leaf_path", 4097},
                                            {"recipeRequest", "value_json", 24579},
                                            {"recipeReply", "snapshot", 65},
                                            {"recipeReply", "message", 256},
                                            {"recipeReply", "notes", 8001},
                                            {"recipeReply", "text", 65536}}) {
    // The row is named by the member alone, so "snapshot" and "notes" each name two rows, one for
    // recipeRequest and one for recipeReply.
    cases.push_back({member, kBase, memberBytes(structure, member, minimum - 1), recipe});
    cases.push_back({member, kBase, memberBytes(structure, member, minimum), nullptr});
  }
  // The ten entries have appended twenty rows by this point, and all rows run together.
  expectCases(cases);
}

TEST(AbiLayout, ExtendedProfileWithEveryGrowthHasItsExactSizes) {
  // This profile combines the extended capacity with both growth families. The expected sizes hold
  // only for this combination.
  const Profile p{34, Capacity::extended, {Family::telemetryMonitoring, Family::runtimeVariables}};
  // The builder's text is run through the real parser, so the sizes below are the ones the parser
  // accepts rather than the ones the builder reports.
  auto parsed = ParseMetadata(NativeMetadataBuilder(p).text());
  // Stopping here on a parse failure keeps the at() calls below from running on a missing result.
  ASSERT_TRUE(parsed) << parsed.error().text();
  const Layout& snapshot = parsed->abi.structs.at("snapshot");
  // Of the snapshot's 1216336 bytes, 1114112 belong to samples, leaving 102224 bytes for every
  // other member and any padding.
  EXPECT_EQ(snapshot.bytes, 1216336);
  EXPECT_EQ(snapshot.fields.at("samples").bytes, 1114112);
}

}  // namespace
}  // namespace zorv::native
