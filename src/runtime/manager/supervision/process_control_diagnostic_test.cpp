/*
 * Checks that the diagnostic text echoes only listed values, that error() keeps the given cause as
 * what it unwraps to, and that the nine listed codes are known while others are not.
 */
#include "runtime/manager/supervision/process_control_diagnostic.hpp"

#include <gtest/gtest.h>

namespace zorv::manager {
namespace {

TEST(BackendControlDiagnostic, TextNamesOnlyKnownValues) {
  struct Case {
    backendControlDiagnostic d;
    const char* want;
  };
  // Each row after the first two puts a field out of its list: an empty code, the method PUT, and
  // on the last row an unlisted action, a wrongly cased code and status 600, which all collapse to
  // unrecognized or 0, while 599 still prints as itself.
  const Case cases[] = {
      {{"GET", "status", "runtime_manager_authorization_required", 401, {}},
       "backend_control(method=GET,action=status,http=401,code=runtime_manager_authorization_required)"},
      {{"POST", "prepare-update", "maintenance_drain_unconfirmed", 409, {}},
       "backend_control(method=POST,action=prepare-update,http=409,code=maintenance_drain_unconfirmed)"},
      {{"POST", "activate", "", 0, {}},
       "backend_control(method=POST,action=activate,http=0,code=unrecognized)"},
      {{"PUT", "shutdown", "runtime_presentation_fenced", 599, {}},
       "backend_control(method=unrecognized,action=shutdown,http=599,code=runtime_presentation_fenced)"},
      {{"GET", "presentation/swap", "Maintenance_operation_failed", 600, {}},
       "backend_control(method=GET,action=unrecognized,http=0,code=unrecognized)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.text(), c.want);
}

TEST(BackendControlDiagnostic, ErrorUnwrapsToItsCause) {
  Error cause = Error::msg("connection refused");
  // Status 0 with a cause stands for a request that got no response.
  backendControlDiagnostic d{"GET", "status", "", 0, cause};
  Error e = d.error();
  EXPECT_EQ(e.text(), "backend_control(method=GET,action=status,http=0,code=unrecognized)");
  ASSERT_TRUE(e.cause());
  EXPECT_EQ(e.cause()->text(), "connection refused");
  // A default diagnostic has no cause, so its error has none either.
  EXPECT_FALSE(backendControlDiagnostic{}.error().cause());
}

TEST(BackendControlDiagnostic, NineKnownCodes) {
  for (const char* code :
       {"runtime_presentation_fenced", "maintenance_operation_failed", "maintenance_drain_unconfirmed",
        "maintenance_request_cancelled", "maintenance_persistence_invalid", "runtime_update_identity_invalid",
        "runtime_update_stop_unconfirmed", "maintenance_persistence_unavailable",
        "runtime_manager_authorization_required"}) {
    EXPECT_TRUE(knownBackendControlCode(code)) << code;
  }
  EXPECT_FALSE(knownBackendControlCode(""));
  // A plausible-looking code that is not in the list is still refused.
  EXPECT_FALSE(knownBackendControlCode("runtime_control_refused"));
}

}  // namespace
}  // namespace zorv::manager
