/*
 * Drives the Network operations through the fixture's exec() against the recorded NetworkManager
 * model nm. It then checks outcome() text, the stored state and the exact nmcli and busctl lines
 * in nm.calls. Each line is prefixed with the phase stored when it ran, or "-" when none was
 * stored. An apply reads the current profile, creates a device checkpoint, saves, then adds and
 * activates a candidate; confirm renames it and destroys the checkpoint, and rollback rolls the
 * checkpoint back. The fixture clock and nm.now move separately, so an expiry can be seen before
 * or after the checkpoint's own rollback.
 */
#include "runtime/hostcontrol/network.hpp"

#include <gtest/gtest.h>

#include "runtime/hostcontrol/network_fixture_test.hpp"

namespace zorv::hostcontrol::testing {
namespace {

using namespace std::chrono_literals;
using zorv::testing::StandInProfile;

// Prefix of every NetworkManager method call made over the system bus; the method name, its
// signature and its arguments are appended, as in CheckpointCreate aouu below.
const std::string kBus =
    "busctl --system --json=short call org.freedesktop.NetworkManager /org/freedesktop/NetworkManager "
    "org.freedesktop.NetworkManager ";
// Object path prefix of checkpoints; nm numbers them in creation order, so the first test's two
// applies get 7 and 8.
const std::string kCheckpoint = "/org/freedesktop/NetworkManager/Checkpoint/";
// Manual configuration shared by several tests. Its address, prefix, gateway and DNS reappear
// verbatim in the nmcli add line, and defaultRoute false becomes ipv4.never-default yes.
const std::string kManual =
    R"({"method":"manual","address":"10.0.0.5","prefix":8,"gateway":"10.0.0.1","dns":["1.1.1.1","8.8.8.8"],"defaultRoute":false})";

// Empty subclass that only gives these NetworkFixture tests their suite name.
class Transactions : public NetworkFixture {};

TEST_F(Transactions, RecordTheExactCommandLinesOfEachStep) {
  // A manual apply with carrier, then its confirmation.
  ASSERT_EQ(
      outcome(exec("apply", applyPayload("eth0", kManual))),
      R"({"transaction":{"id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","interfaceName":"eth0",)"
      R"("candidateConnection":"zorv-runtime-eth0-candidate-1b4e28ba","startedAt":"2026-12-14T10:00:00Z",)"
      R"("expiresAt":"2026-12-14T10:01:30Z","state":"pending"}})");
  // The candidate UUID is generated during apply, so the expected command lines read it back from
  // the stored transaction.
  const std::string u1 = stored().transaction->candidateUuid;
  EXPECT_TRUE(validUUID(u1));
  // The three "-" reads run before any state is stored. The preparing state is saved only after
  // CheckpointCreate, so the add and the activation are the first calls that change the device. No
  // priority read appears, and the candidate starts with autoconnect off and priority 100.
  const std::vector<std::string> applied = {
      "- nmcli --terse --escape yes --fields GENERAL.CON-UUID device show eth0",
      "- nmcli --terse --escape yes --fields UUID,NAME,TYPE connection show",
      "- nmcli --get-values GENERAL.DBUS-PATH device show eth0",
      "- " + kBus + "CheckpointCreate aouu 1 /org/freedesktop/NetworkManager/Devices/3 90 2",
      "preparing nmcli --wait 20 connection add type ethernet ifname eth0 con-name "
      "zorv-runtime-eth0-candidate-1b4e28ba connection.uuid " +
          u1 +
          " connection.autoconnect no connection.autoconnect-priority 100 ipv6.method disabled ipv4.method "
          "manual "
          "ipv4.never-default yes ipv4.addresses 10.0.0.5/8 ipv4.gateway 10.0.0.1 ipv4.dns 1.1.1.1,8.8.8.8 "
          "ipv4.ignore-auto-dns yes",
      "preparing nmcli --wait 20 connection up uuid " + u1 + " ifname eth0",
  };
  EXPECT_EQ(nm.calls, applied);

  // Confirm 30 s into the 90 s window; mark makes callsFrom return only this step's calls.
  std::size_t mark = nm.calls.size();
  clock = clock + 30s;
  ASSERT_EQ(outcome(exec("confirm", idPayload())).find(R"("state":"confirmed")") != std::string::npos, true);
  // Confirmation renames the candidate to the final per-interface name and turns autoconnect on,
  // then destroys checkpoint 7; the order of these two calls is part of the expectation.
  EXPECT_EQ(callsFrom(mark), (std::vector<std::string>{
                                 "confirming nmcli connection modify uuid " + u1 +
                                     " connection.id zorv-runtime-eth0 connection.autoconnect yes",
                                 "confirming " + kBus + "CheckpointDestroy o " + kCheckpoint + "7",
                             }));
  // After confirm the owned map points eth0 at the candidate, and the stored transaction carries
  // the final name, the shape Validate accepts for a confirmed phase.
  EXPECT_EQ(stored().owned, (std::map<std::string, std::string>{{"eth0", u1}}));
  EXPECT_EQ(stored().transaction->candidateConnection, "zorv-runtime-eth0");

  // "auto" with DNS over the confirmed profile (priority 0 -> 100), then a rollback.
  mark = nm.calls.size();
  // Here the priority is read from u1 itself and no catalog listing appears. u1 was added with
  // 100, so the new candidate gets 101. Because DNS is given, ipv4.ignore-auto-dns is yes.
  ASSERT_TRUE(exec("apply", applyPayload("eth0", R"({"method":"auto","dns":["9.9.9.9"]})", kTxId2)));
  const std::string u2 = stored().transaction->candidateUuid;
  EXPECT_EQ(
      callsFrom(mark),
      (std::vector<std::string>{
          "confirmed nmcli --terse --escape yes --fields GENERAL.CON-UUID device show eth0",
          "confirmed nmcli --get-values connection.autoconnect-priority connection show uuid " + u1,
          "confirmed nmcli --get-values GENERAL.DBUS-PATH device show eth0",
          "confirmed " + kBus + "CheckpointCreate aouu 1 /org/freedesktop/NetworkManager/Devices/3 90 2",
          "preparing nmcli --wait 20 connection add type ethernet ifname eth0 con-name "
          "zorv-runtime-eth0-candidate-6fa459ea connection.uuid " +
              u2 +
              " connection.autoconnect no connection.autoconnect-priority 101 ipv6.method "
              "disabled ipv4.method auto ipv4.never-default no ipv4.dns 9.9.9.9 "
              "ipv4.ignore-auto-dns yes",
          "preparing nmcli --wait 20 connection up uuid " + u2 + " ifname eth0",
      }));
  mark = nm.calls.size();
  // Rollback issues a single CheckpointRollback on checkpoint 8. The candidate's removal and
  // eth0's return to u1 come from nm restoring the checkpoint, not from separate delete or up
  // calls.
  EXPECT_NE(outcome(exec("rollback", idPayload(kTxId2))).find(R"("state":"rolledBack")"), std::string::npos);
  EXPECT_EQ(callsFrom(mark),
            (std::vector<std::string>{"rolling-back " + kBus + "CheckpointRollback o " + kCheckpoint + "8"}));
  EXPECT_EQ(nm.profile(u2), nullptr);
  EXPECT_EQ(nm.device("eth0")->activeUuid, u1);

  // Without carrier the profile is only added; the stand-in's own rollback
  // after 90 s is then found by the expiry check.
  mark = nm.calls.size();
  const std::string id3 = "0e4b1c3a-1111-4222-8333-444455556666";
  // On eth1 the add is the last recorded call, and auto without DNS yields ipv4.ignore-auto-dns
  // no.
  ASSERT_TRUE(exec("apply", applyPayload("eth1", R"({"method":"auto"})", id3)));
  auto added = callsFrom(mark);
  ASSERT_FALSE(added.empty());
  EXPECT_NE(added.back().find("connection add type ethernet ifname eth1"), std::string::npos);
  EXPECT_NE(added.back().find("ipv4.never-default no ipv4.ignore-auto-dns no"), std::string::npos);
  // Both clocks pass the 90 s window, so nm has already rolled its checkpoint back before status
  // runs.
  clock = clock + 91s;
  nm.now += 91;
  mark = nm.calls.size();
  // Status finds the candidate UUID absent and the checkpoint gone from the Checkpoints property.
  // It then reports no transaction and stores the rolledBack phase.
  EXPECT_EQ(outcome(exec("status")), R"({"transaction":null})");
  EXPECT_EQ(callsFrom(mark),
            (std::vector<std::string>{
                "pending nmcli --get-values UUID connection show",
                "pending busctl --system --json=short get-property org.freedesktop.NetworkManager "
                "/org/freedesktop/NetworkManager org.freedesktop.NetworkManager Checkpoints",
            }));
  EXPECT_EQ(phase(), "rolledBack");
}

// The candidate's priority is the current profile's plus one but never below 100: 99 gives 100 and
// 250 gives 251. The largest accepted input, 2147483646, yields exactly 2147483647. That maximum
// itself, any value past it, and non-numbers are refused.
TEST_F(Transactions, PriorityFollowsTheCurrentProfile) {
  struct Case {
    std::string priority;  // empty: no current profile
    std::string want;      // the candidate's priority or the error
  } cases[] = {
      {"", "100"},
      {"0", "100"},
      {"99", "100"},
      {"-5", "100"},
      {"100", "101"},
      {"250", "251"},
      {"2147483646", "2147483647"},
      {"2147483647",
       "network_profile_priority_invalid: Priorita del profilo attuale non gestibile automaticamente"},
      {"2147483648",
       "network_profile_priority_invalid: Priorita del profilo attuale non gestibile automaticamente"},
      {"abc", "network_profile_priority_invalid: Priorita del profilo attuale non gestibile automaticamente"},
  };
  // Each case starts with no state, profiles or checkpoints; a non-empty priority installs one
  // active Wired profile on eth0 that carries it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    ::unlink(statePath.c_str());
    nm.profiles.clear();
    nm.checkpoints.clear();
    nm.device("eth0")->activeUuid = "";
    if (!c.priority.empty()) {
      nm.profiles.push_back(
          {.uuid = std::string(kOldProfile), .name = "Wired", .ifname = "eth0", .priority = c.priority});
      nm.device("eth0")->activeUuid = std::string(kOldProfile);
    }
    auto r = exec("apply", applyPayload("eth0", R"({"method":"auto"})"));
    if (!r) {
      EXPECT_EQ(outcome(r), c.want);
      // A refused priority leaves no checkpoint, so the priority is settled before
      // CheckpointCreate runs.
      EXPECT_TRUE(nm.checkpoints.empty());
      continue;
    }
    const auto* cand = nm.profile(stored().transaction->candidateUuid);
    ASSERT_NE(cand, nullptr);
    EXPECT_EQ(cand->priority, c.want);
  }
}

// The current profile is the device's active one (200 gives 201), else the owned one (300 gives
// 301), else the one named zorv-runtime-eth0 (400 gives 401).
TEST_F(Transactions, CurrentProfileComesFromDeviceThenOwnedThenLegacy) {
  const std::string owned = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string legacy = "cccccccc-0000-4000-8000-000000000003";
  nm.profiles = {{.uuid = owned, .name = "Office", .ifname = "eth0", .priority = "300"},
                 {.uuid = legacy, .name = "zorv-runtime-eth0", .ifname = "eth0", .priority = "400"},
                 {.uuid = std::string(kOldProfile), .name = "Wired", .ifname = "eth0", .priority = "200"}};
  struct Case {
    std::string active;
    std::string owned;
    std::string want;
  } cases[] = {
      {std::string(kOldProfile), owned, "201"},
      {"", owned, "301"},
      {"", "", "401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    NetworkState s;
    if (!c.owned.empty()) s.owned["eth0"] = c.owned;
    // Each case rewrites the state file with only the owned map, so the previous case's pending
    // transaction cannot block the next apply.
    fs::testing::writeFile(statePath, json::encode(s), 0600);
    nm.checkpoints.clear();
    nm.device("eth0")->activeUuid = c.active;
    ASSERT_TRUE(exec("apply", applyPayload("eth0", R"({"method":"auto"})"))) << c.want;
    EXPECT_EQ(nm.profile(stored().transaction->candidateUuid)->priority, c.want);
    // Drops the candidate the apply appended, so the next case sees only the three listed
    // profiles.
    nm.profiles.resize(3);
  }
}

using zorv::testing::NetworkStandIn;

// Checkpoint replies are accepted only in their exact D-Bus shape. CheckpointCreate needs one "o"
// element naming a checkpoint path, CheckpointDestroy must return nothing, CheckpointRollback
// needs a{su} with one member for the device and result 0, and the Checkpoints property must be
// "ao". A well-formed create naming another path counts as a failed creation, not an invalid
// reply. A non-zero result or another device counts as an unconfirmed device rollback, while an
// extra member or a negative result gets the unverified-outcome message.
TEST_F(Transactions, CheckpointRepliesAreCheckedByShape) {
  const std::string kInvalid = "network_response_invalid: Risposta checkpoint non valida";
  const std::string kDevice = "/org/freedesktop/NetworkManager/Devices/4";  // eth1
  struct Case {
    std::string name;
    std::string label;  // the call answered with `reply`
    std::string reply;
    std::string op;  // run after a plain apply, or "apply" itself
    std::string want;
  } cases[] = {
      {"create passes", "CheckpointCreate",
       R"({"type":"o","data":["/org/freedesktop/NetworkManager/Checkpoint/7"]})", "apply", "pending"},
      {"create of type s", "CheckpointCreate",
       R"({"type":"s","data":["/org/freedesktop/NetworkManager/Checkpoint/7"]})", "apply", kInvalid},
      {"create with two elements", "CheckpointCreate",
       R"({"type":"o","data":["/org/freedesktop/NetworkManager/Checkpoint/7","/org/freedesktop/NetworkManager/Checkpoint/8"]})",
       "apply", kInvalid},
      {"create of another path", "CheckpointCreate", R"({"type":"o","data":["/x"]})", "apply",
       "network_checkpoint_failed: Creazione checkpoint NetworkManager non verificata; nessun profilo "
       "modificato"},
      {"destroy not empty", "CheckpointDestroy", "true", "confirm",
       "network_response_invalid: Conferma checkpoint non verificabile"},
      {"rollback passes", "CheckpointRollback", R"({"type":"a{su}","data":[{")" + kDevice + R"(":0}]})",
       "rollback", "rolledBack"},
      {"rollback result 1", "CheckpointRollback", R"({"type":"a{su}","data":[{")" + kDevice + R"(":1}]})",
       "rollback",
       "network_rollback_unconfirmed: NetworkManager non ha confermato il ripristino della scheda"},
      {"rollback of another device", "CheckpointRollback",
       R"({"type":"a{su}","data":[{"/org/freedesktop/NetworkManager/Devices/3":0}]})", "rollback",
       "network_rollback_unconfirmed: NetworkManager non ha confermato il ripristino della scheda"},
      {"rollback of two members", "CheckpointRollback",
       R"({"type":"a{su}","data":[{")" + kDevice + R"(":0,"/org/freedesktop/NetworkManager/Devices/3":0}]})",
       "rollback", "network_rollback_unconfirmed: Esito rollback rete non verificato"},
      {"rollback negative", "CheckpointRollback", R"({"type":"a{su}","data":[{")" + kDevice + R"(":-1}]})",
       "rollback", "network_rollback_unconfirmed: Esito rollback rete non verificato"},
      {"rollback of type o", "CheckpointRollback", R"({"type":"o","data":[{")" + kDevice + R"(":0}]})",
       "rollback", kInvalid},
      {"checkpoints not ao", "Checkpoints", R"({"type":"as","data":[]})", "status",
       "network_response_invalid: Stato checkpoint non verificato"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(statePath.c_str());
    nm.replies.clear();
    nm.profiles.clear();
    nm.checkpoints.clear();
    nm.device("eth1")->activeUuid.clear();
    const std::string payload = applyPayload("eth1", R"({"method":"auto"})");
    // Operations other than apply need a pending transaction, made with nm's default replies
    // before the override below is installed.
    if (c.op != "apply") {
      ASSERT_TRUE(exec("apply", payload));
    }
    // For the status case the window has passed and the candidate is gone, so only the Checkpoints
    // reply can decide the outcome.
    if (c.label == "Checkpoints") {
      clock = clock + 91s;
      nm.profiles.clear();  // the candidate is gone: the checkpoint list decides
    }
    // Only the call with this label gets the scripted reply; every other call keeps nm's default
    // behaviour.
    nm.replies[c.label] = {c.reply, "", 0};
    auto r = exec(c.op, c.op == "apply" ? payload : idPayload());
    std::string got = outcome(r);
    // On success the stored phase is compared instead of the reply body.
    if (r) got = phase();
    EXPECT_EQ(got, c.want);
    // Resets the fixture clock so the next case's apply is not already expired.
    clock = at("2026-12-14T10:00:00Z");
  }
}

// Clean-up steps keep running when the request fails or is cancelled. A failed save destroys the
// new checkpoint, and a cancellation right after CheckpointCreate still rolls back. A failed
// change whose rollback also fails stays uncertain until an explicit rollback.
TEST_F(Transactions, CleanUpsIgnoreTheRequestsCancellation) {
  const std::string payload = applyPayload("eth1", R"({"method":"auto"})");
  // A failed "preparing" save destroys the checkpoint.
  failSavesFrom = 1;
  // failSavesFrom = 1 fails the first save, which is the preparing save after CheckpointCreate, so
  // this refusal arrives with a checkpoint already to clean up.
  EXPECT_EQ(outcome(exec("apply", payload)), "plain: save refused");
  EXPECT_TRUE(nm.checkpoints.empty());
  ASSERT_FALSE(nm.calls.empty());
  EXPECT_NE(nm.calls.back().find("CheckpointDestroy"), std::string::npos);
  // With the destroy also failing, the refusal says the checkpoint may remain. saves is reset so
  // that failSavesFrom = 1 again hits the first save.
  nm.failing = {"CheckpointDestroy"};
  saves = 0;
  EXPECT_EQ(outcome(exec("apply", payload)),
            "network_checkpoint_unconfirmed: Stato non salvato e rimozione checkpoint non confermata; nessun "
            "profilo "
            "modificato");
  nm.failing.clear();
  nm.checkpoints.clear();
  // A threshold this large stops save failures for the rest of the test.
  failSavesFrom = 1 << 30;

  // The request is cancelled once the checkpoint exists: the candidate is
  // never added, and the rollback still runs.
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancels the request context as soon as the checkpoint exists, so the add is never reached.
  afterCall = [&, &cancelRequest = cancel](const std::string& label) {
    if (label == "CheckpointCreate") cancelRequest();
  };
  Network n;
  wire(n);
  auto r = n.Execute(ctx, "apply", *json::RawJSON::parse(payload));
  afterCall = nullptr;
  // The caller sees the cancellation, yet the stored phase, nm's last call and its empty
  // checkpoint list show the rollback still ran.
  EXPECT_EQ(outcome(r), "plain: context canceled");
  EXPECT_EQ(phase(), "rolledBack");
  EXPECT_NE(nm.calls.back().find("rolling-back busctl"), std::string::npos);
  EXPECT_TRUE(nm.checkpoints.empty());

  // A failed change whose rollback fails too is left uncertain.
  nm.failing = {"add", "CheckpointRollback"};
  // Both the add and the rollback fail, so nothing proves the device's state, and the phase is
  // stored as uncertain.
  EXPECT_EQ(
      outcome(exec("apply", applyPayload("eth1", R"({"method":"auto"})", kTxId2))),
      "network_rollback_unconfirmed: Modifica non completata e rollback non confermato; verificare lo stato "
      "della scheda");
  EXPECT_EQ(phase(), "uncertain");
  nm.failing.clear();
  // Even with nm healthy again, status keeps reporting the uncertainty, and a repeated apply with
  // the same id is refused instead of retried; the explicit rollback then clears it.
  EXPECT_EQ(
      outcome(exec("status")),
      "network_outcome_uncertain: Esito della modifica interrotta da verificare; e possibile richiedere il "
      "rollback");
  EXPECT_EQ(outcome(exec("apply", applyPayload("eth1", R"({"method":"auto"})", kTxId2))),
            "network_outcome_uncertain: Esito della precedente modifica da verificare; nessuna ripetizione "
            "automatica");
  EXPECT_NE(outcome(exec("rollback", idPayload(kTxId2))).find("rolledBack"), std::string::npos);
}

// Covers the checks made before any NetworkManager call, and how an expired transaction blocks
// further changes until its rollback is proved.
TEST_F(Transactions, ExecuteGatesAndExpiry) {
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  Network n;
  wire(n);
  // An already cancelled context is refused before any call reaches nm, even for the read-only
  // list.
  EXPECT_EQ(outcome(n.Execute(ctx, "list", {})), "plain: context canceled");
  EXPECT_TRUE(nm.calls.empty());
  EXPECT_EQ(outcome(exec("reboot")), "invalid_network_operation: Operazione di rete non valida");

  // Expired while the candidate still exists.
  ASSERT_TRUE(exec("apply", applyPayload("eth1", R"({"method":"auto"})")));
  clock = clock + 91s;
  const std::string kExpired =
      "network_rollback_unconfirmed: Transazione scaduta: verificare il ripristino NetworkManager prima di "
      "altre "
      "modifiche";
  // At 91 s with only the fixture clock moved, nm still holds the candidate and the checkpoint.
  // Status, apply and confirm share one refusal, while list still answers.
  EXPECT_EQ(outcome(exec("status")), kExpired);
  EXPECT_EQ(outcome(exec("apply", applyPayload("eth1", R"({"method":"auto"})", kTxId2))), kExpired);
  EXPECT_EQ(outcome(exec("confirm", idPayload())), kExpired);
  EXPECT_NE(outcome(exec("list")).find(R"("interfaces":[)"), std::string::npos);
  // The checkpoint alone is left: the automatic rollback is not proved yet.
  const auto candidate = stored().transaction->candidateUuid;
  std::erase_if(nm.profiles, [&](const auto& p) { return p.uuid == candidate; });
  // With the candidate gone but the checkpoint still present, the rollback stays unproved; an
  // explicit rollback then succeeds.
  EXPECT_EQ(outcome(exec("status")),
            "network_rollback_unconfirmed: Rollback automatico ancora da verificare");
  EXPECT_NE(outcome(exec("rollback", idPayload())).find("rolledBack"), std::string::npos);

  // After the stand-in's own rollback, a confirmation at 91 s finds it.
  clock = at("2026-12-14T10:00:00Z");
  nm.now = 0;
  ASSERT_TRUE(exec("apply", applyPayload("eth1", R"({"method":"auto"})", kTxId2)));
  clock = clock + 91s;
  // This time nm's clock also passes 90 s, so its checkpoint has rolled back by itself; the late
  // confirm is refused and the stored phase becomes rolledBack.
  nm.now = 91;
  EXPECT_EQ(outcome(exec("confirm", idPayload(kTxId2))),
            "network_outcome_uncertain: Transazione non confermabile; verificare il ripristino della rete");
  EXPECT_EQ(phase(), "rolledBack");
}

// Key names in the apply payload match regardless of case, and unknown keys are ignored. A missing
// configuration is an IPv4 error, while a null configuration, an unknown method, a non-canonical
// id, a non-object or a default RawJSON are undecodable. wlan0 is refused as an interface not
// allowed.
TEST_F(Transactions, ApplyPayloadsAreDecodedLeniently) {
  const std::string kUndecodable =
      "invalid_network_configuration: Configurazione o transazione di rete non valida";
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {R"({"interfaceName":"eth1","transactionId":")" + std::string(kTxId) + R"("})",
       "invalid_network_configuration: Configurazione IPv4 non valida"},
      {applyPayload("eth1", "null"), kUndecodable},
      {applyPayload("eth1", R"({"method":"x"})"), kUndecodable},
      {applyPayload("eth1", R"({"method":"auto"})", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"), kUndecodable},
      {applyPayload("eth1", R"({"method":"auto"})", "{1b4e28ba-2fa1-11d2-883f-0016d3cca427}"), kUndecodable},
      {"[]", kUndecodable},
      {applyPayload("wlan0", R"({"method":"auto"})"),
       "network_interface_not_allowed: La scheda selezionata non e una interfaccia Ethernet fisica "
       "gestibile"},
      {R"({"INTERFACENAME":"eth1","TransactionId":")" + std::string(kTxId) +
           R"(","configuration":{"method":"auto"},"extra":1})",
       "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = exec("apply", c.payload);
    // A successful apply is judged by its stored phase, a refusal by its outcome text.
    EXPECT_EQ(r ? phase() : outcome(r), c.want);
  }
  Network n;
  wire(n);
  EXPECT_EQ(outcome(n.Execute(Context::background(), "apply", {})), kUndecodable);
}

// Repeats with the same transaction id are answered from the stored state without new
// NetworkManager calls, while conflicting or unknown ids are refused.
TEST_F(Transactions, RepeatsAndRefusals) {
  const std::string payload = applyPayload("eth0", kManual);
  auto first = exec("apply", payload);
  ASSERT_TRUE(first);
  const std::size_t calls = nm.calls.size();
  clock = clock + 10s;
  // The same payload 10 s later returns identical bytes and makes no new calls, and status returns
  // that same body.
  auto again = exec("apply", payload);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes(), first->bytes());
  EXPECT_EQ(nm.calls.size(), calls);
  EXPECT_EQ(outcome(exec("status")), std::string(first->bytes()));

  const std::string kReused =
      "invalid_network_transaction: Identita transazione riutilizzata con una configurazione diversa";
  // Reusing the id with a different gateway, or on another interface, is refused as a reused
  // identity rather than treated as a new apply.
  EXPECT_EQ(
      outcome(exec("apply", applyPayload("eth0", R"({"method":"manual","address":"10.0.0.5","prefix":8,)"
                                                 R"("gateway":"10.0.0.2","dns":["1.1.1.1","8.8.8.8"],)"
                                                 R"("defaultRoute":false})"))),
      kReused);
  EXPECT_EQ(outcome(exec("apply", applyPayload("eth1", kManual))), kReused);
  // A new id while the first transaction is still pending is refused as in progress.
  EXPECT_EQ(outcome(exec("apply", applyPayload("eth0", kManual, kTxId2))),
            "network_transaction_in_progress: Esiste gia una modifica di rete in attesa di conferma");
  const std::string kNotFound = "network_transaction_not_found: Transazione di rete non trovata o scaduta";
  // Confirm with an unknown id and rollback with an unparsable id give the same not-found refusal.
  EXPECT_EQ(outcome(exec("confirm", idPayload(kTxId2))), kNotFound);
  EXPECT_EQ(outcome(exec("rollback", R"({"transactionId":"x"})")), kNotFound);

  ASSERT_TRUE(exec("rollback", idPayload()));
  const std::size_t afterRollback = nm.calls.size();
  // A second rollback of the same id reports rolledBack again without touching nm, and a later
  // confirm of it is refused as uncertain.
  EXPECT_NE(outcome(exec("rollback", idPayload())).find("rolledBack"), std::string::npos);
  EXPECT_EQ(nm.calls.size(), afterRollback);
  EXPECT_EQ(outcome(exec("confirm", idPayload())),
            "network_outcome_uncertain: Transazione non confermabile; verificare il ripristino della rete");
  EXPECT_EQ(outcome(exec("status")), R"({"transaction":null})");

  // kTxId2 was only refused above, so once the first transaction is rolled back it can start a
  // fresh one.
  ASSERT_TRUE(exec("apply", applyPayload("eth0", kManual, kTxId2)));
  ASSERT_TRUE(exec("confirm", idPayload(kTxId2)));
  // A confirmed transaction cannot be rolled back. Repeating its confirm makes no new calls, and
  // repeating its apply returns the confirmed state.
  EXPECT_EQ(outcome(exec("rollback", idPayload(kTxId2))),
            "network_transaction_not_found: La transazione e gia stata confermata");
  const std::size_t afterConfirm = nm.calls.size();
  EXPECT_NE(outcome(exec("confirm", idPayload(kTxId2))).find("confirmed"), std::string::npos);
  EXPECT_EQ(nm.calls.size(), afterConfirm);
  EXPECT_EQ(
      outcome(exec("apply", applyPayload("eth0", kManual, kTxId2))).find("confirmed") != std::string::npos,
      true);
}

// Failures while reading the device path, the current profile's id or the profile catalog refuse
// the apply before a checkpoint is created or any state is written.
TEST_F(Transactions, RefusalsBeforeAnyCheckpoint) {
  struct Case {
    std::string name;
    std::function<void(NetworkStandIn&)> setUp;
    std::string want;
  } cases[] = {
      {"no device path",
       [](NetworkStandIn& s) {
         // Labels such as dbus-path select which nm call gets the scripted reply.
         s.replies["dbus-path"] = {"/x\n", "", 0};
       },
       "network_device_unavailable: Percorso NetworkManager della scheda non disponibile"},
      {"current profile id not canonical",
       [](NetworkStandIn& s) {
         s.replies["device-con-uuid"] = {"GENERAL.CON-UUID:ABC\n", "", 0};
       },
       "network_response_invalid: Identita del profilo attuale non valida"},
      {"catalog refused by the tool", [](NetworkStandIn& s) { s.failing = {"catalog"}; },
       "network_command_failed: stand-in: catalog failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(statePath.c_str());
    nm.replies.clear();
    nm.failing.clear();
    c.setUp(nm);
    EXPECT_EQ(outcome(exec("apply", applyPayload("eth1", R"({"method":"auto"})"))), c.want);
    EXPECT_TRUE(nm.checkpoints.empty());
    // The state file stays empty, so a refused apply leaves no transaction stored.
    EXPECT_TRUE(fs::testing::slurp(statePath).empty());
  }
}

// On confirm, the previous profile is deleted only when it is owned for eth0, of Ethernet type and
// bound to eth0; a matching name alone is not enough. The owned entry moves to the new candidate
// in every case.
TEST_F(Transactions, ConfirmDeletesOnlyThePreviousOwnEthernetProfile) {
  const std::string previous = "bbbbbbbb-0000-4000-8000-000000000002";
  struct Case {
    std::string name;
    StandInProfile profile;
    bool owned;
    bool deleted;
  } cases[] = {
      {"owned, Ethernet, bound",
       {.uuid = previous, .name = "zorv-runtime-eth0", .ifname = "eth0"},
       true,
       true},
      {"owned, bound elsewhere",
       {.uuid = previous, .name = "zorv-runtime-eth0", .ifname = "eth1"},
       true,
       false},
      {"owned, wireless",
       {.uuid = previous, .name = "zorv-runtime-eth0", .type = "802-11-wireless", .ifname = "eth0"},
       true,
       false},
      {"found by name only", {.uuid = previous, .name = "zorv-runtime-eth0", .ifname = "eth0"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkState s;
    if (c.owned) s.owned["eth0"] = previous;
    fs::testing::writeFile(statePath, json::encode(s), 0600);
    nm.profiles = {c.profile};
    nm.checkpoints.clear();
    nm.device("eth0")->activeUuid.clear();
    ASSERT_TRUE(exec("apply", applyPayload("eth0", R"({"method":"auto"})")));
    ASSERT_TRUE(exec("confirm", idPayload()));
    EXPECT_EQ(nm.profile(previous) == nullptr, c.deleted);
    EXPECT_EQ(stored().owned.at("eth0"), stored().transaction->candidateUuid);
  }
  // A failed save of the confirmation is reported, not repeated.
  ::unlink(statePath.c_str());
  nm.profiles.clear();
  nm.checkpoints.clear();
  nm.device("eth0")->activeUuid.clear();
  ASSERT_TRUE(exec("apply", applyPayload("eth0", R"({"method":"auto"})")));
  // saves counts the writes so far, so the confirm's first save, which stores the confirming
  // phase, succeeds and its second fails; the result is reported as uncertain and that phase
  // remains.
  failSavesFrom = saves + 2;
  EXPECT_EQ(
      outcome(exec("confirm", idPayload())),
      "network_outcome_uncertain: Checkpoint confermato ma registrazione locale non completata; non ripetere "
      "la modifica");
  EXPECT_EQ(phase(), "confirming");
}

}  // namespace
}  // namespace zorv::hostcontrol::testing
