#include "runtime/manager/state/state_verify.hpp"

#include "runtime/manager/state/state_sqlite.hpp"

namespace zorv::manager {

Result<VerifiedSnapshot> verify(const Context& ctx, const SQLiteState& state, const Snapshot& snapshot) {
  std::string path = state.config().stateRoot + "/backups/" + snapshot.id + ".zorvstate";
  return verifyFile(ctx, state, snapshot, path);
}

Result<VerifiedSnapshot> verifyFile(const Context& ctx, const SQLiteState& state, const Snapshot& snapshot,
                                    std::string_view path) {
  return verifyFileAt(ctx, state, snapshot, path, state.config().stateRoot + "/cache");
}

Result<VerifiedSnapshot> verifyFileAt(const Context& ctx, const SQLiteState& state, const Snapshot& snapshot,
                                      std::string_view path, std::string_view scratchDir) {
  return verifyFileAt(ctx, state.config(), state.options().Passphrase, snapshot, path, scratchDir);
}

Result<VerifiedSnapshot> verifyFileAt(const Context&, const Config&, std::string_view, const Snapshot&,
                                      std::string_view, std::string_view) {
  return fail("state archive verification is not built yet");
}

Status verifyStateDatabase(const Context&, std::string_view, std::span<const database::TableDigest>) {
  return fail("state archive verification is not built yet");
}

}  // namespace zorv::manager
