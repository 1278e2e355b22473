// The Manager's Runtime endpoint report against recording doubles: its
// refusals in their order and the document it completes.

#include "runtime/manager/runtime_endpoint.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/boot_fixture.hpp"
#include "tests/support/lock_holder.hpp"

namespace zorv::manager {
namespace {

// A lowercase canonical UUID; the test also sends it braced and in uppercase.
constexpr const char* kRequest = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
constexpr const char* kGeneration = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

class Endpoint : public testing::BootFixture {
 protected:
  void SetUp() override {
    BootFixture::SetUp();
    // Each test starts from a well-formed supervisor answer; cases that alter it rely on this
    // reset.
    boot->endpoint = supervisorAnswer();
  }
  // What the supervisor fills.
  static managerwire::RuntimeEndpoint supervisorAnswer() {
    managerwire::RuntimeEndpoint e;
    e.buildId = "build-1";
    e.processId = 4242;
    e.generation = kGeneration;
    e.host = "127.0.0.1";
    e.port = 8631;
    return e;
  }
  // With selectRel() run first, these defaults pass every check, as CompletesTheSupervisorsAnswer
  // shows.
  Result<managerwire::RuntimeEndpoint> report(const Manager& manager, const std::string& project = "plant-7",
                                              const std::string& profile = "line.a",
                                              const std::string& request = kRequest) {
    return manager.RuntimeEndpoint(Context::background(), project, profile, request);
  }
};

TEST_F(Endpoint, CompletesTheSupervisorsAnswer) {
  selectRel();
  // Any of the accepted request id forms is echoed as written.
  for (const std::string& request :
       {std::string(kRequest), std::string("{0F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A}")}) {
    SCOPED_TRACE(request);
    // Clears the recorded calls so that back() below is this iteration's RuntimeEndpoint call.
    log->calls.clear();
    auto got = report(bm, "plant-7", "line.a", request);
    ASSERT_TRUE(got) << got.error().text();
    managerwire::RuntimeEndpoint want = supervisorAnswer();
    want.formatVersion = 1;
    want.capability = "runtime-api-endpoint-v1";
    want.requestId = request;
    want.projectId = "plant-7";
    want.profileId = "line.a";
    // The fixture's clock fixes the observation time, so the exact formatted string can be
    // compared.
    want.observedAt = "2025-12-14T10:00:00.000000005Z";
    want.validForMs = 5000;
    EXPECT_EQ(*got, want);
    ASSERT_EQ(log->calls.back().name, "RuntimeEndpoint");
    EXPECT_EQ(log->calls.back().release, rel.name);
    // The context reaching the supervisor carries no retained boot context value.
    EXPECT_FALSE(log->calls.back().ctx.value<retainedBootContextKey>());
    expectLockFree();
  }
}

// Each case arranges one failure and checks that the first failing check is the one reported, and
// whether the supervisor was reached.
TEST_F(Endpoint, RefusalsInOrder) {
  const char* kUnavailable = "Nessun Runtime attivo per questo progetto";
  const char* kInvalid = "Runtime endpoint identity, scope or freshness differs";
  struct Case {
    const char* name = "";
    std::function<void()> arrange{};
    std::string project = "plant-7";
    std::string request = kRequest;
    std::string code{};
    std::string text{};
    // Whether the supervisor was asked.
    bool asked = false;
    // Whether the services offer the endpoint extension: every refusal
    // before that check comes first also without it.
    bool extension = true;
  };
  // A Manager whose services lack the endpoint extension; cases with extension false run against
  // it, showing that their refusals come before the extension check.
  const Manager plain = withServices(services);
  const std::vector<Case> cases = {
      // The lock comes before the scope, also before a wrong one.
      {.name = "lock held by another process",
       .arrange = [this] { selectRel(); },
       .project = "plant-8",
       .code = "runtime_operation_active",
       .text = "Un'altra operazione Runtime e in corso",
       .extension = false},
      {.name = "another project's scope, before the journal",
       .arrange = [this] { select(&rel, "stopping"); },
       .project = "plant-8",
       .code = "runtime_project_replacement_required",
       .extension = false},
      {.name = "journal stopping",
       .arrange = [this] { select(&rel, "stopping"); },
       .code = "runtime_recovery_required",
       .text = "Operazione Runtime interrotta; recupero richiesto",
       .extension = false},
      {.name = "no selected release",
       .arrange = [this] { select(nullptr, "inactive"); },
       .code = "runtime_endpoint_unavailable",
       .text = kUnavailable,
       .extension = false},
      {.name = "services without the extension",
       .arrange = [this] { selectRel(); },
       .code = "runtime_endpoint_unsupported",
       .text = "Il controller non espone un endpoint Runtime verificato",
       .extension = false},
      {.name = "supervisor refusal",
       .arrange =
           [this] {
             selectRel();
             // Makes the double's RuntimeEndpoint call fail; its text passes through unchanged and
             // carries no operation code.
             log->failures.insert_or_assign("RuntimeEndpoint",
                                            Error::msg("active Runtime endpoint ownership changed"));
           },
       .text = "active Runtime endpoint ownership changed",
       .asked = true},
      {.name = "privileged port",
       .arrange =
           [this] {
             selectRel();
             // The supervisor's answer comes back with this port and is refused by validation.
             boot->endpoint.port = 1023;
           },
       .text = kInvalid,
       .asked = true},
      {.name = "generation not a UUID",
       .arrange =
           [this] {
             selectRel();
             boot->endpoint.generation = "launch-1";
           },
       .text = kInvalid,
       .asked = true},
      {.name = "request id not a UUID",
       .arrange = [this] { selectRel(); },
       .request = "request-1",
       .text = kInvalid,
       .asked = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the journal and pointer files keeps one case's selection from carrying into the
    // next.
    std::filesystem::remove(bm.journalPath());
    std::filesystem::remove(bm.pointerPath());
    log->failures.clear();
    log->calls.clear();
    // Restores the answer that an earlier case's arrangement may have altered.
    boot->endpoint = supervisorAnswer();
    c.arrange();
    const Manager& manager = c.extension ? bm : plain;
    Result<managerwire::RuntimeEndpoint> got = fail("not run");
    if (c.code == "runtime_operation_active") {
      // The holder keeps the lock only within this branch, so the report meets a taken lock and
      // the lock is free again afterwards.
      zorv::testing::LockHolder other(bm.lockPath());
      got = report(manager, c.project, "line.a", c.request);
    } else {
      got = report(manager, c.project, "line.a", c.request);
    }
    ASSERT_FALSE(got);
    auto op = findOperationError(got.error());
    // Refusals without an operation code, such as the supervisor's or validation's, compare as an
    // empty code.
    EXPECT_EQ(op ? op->code : "", c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text(), c.text);
    }
    bool asked = false;
    for (const auto& call : log->calls) asked = asked || call.name == "RuntimeEndpoint";
    EXPECT_EQ(asked, c.asked);
    // Every refusal leaves the lock free, including a refusal made by the lock check itself.
    expectLockFree();
  }
}

}  // namespace
}  // namespace zorv::manager
