#include "runtime/manager/software/service_refresh.hpp"

#include <string_view>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"

namespace zorv::manager {

Result<bool> serviceRefreshPending(const Config& config) {
  static constexpr std::string_view kJournals[] = {"service-refresh.json", "native-compatibility.json"};
  const std::string data = text::join(config.stateRoot, "data");
  for (std::string_view name : kJournals) {
    auto info = fs::lstat(text::join(data, name));
    if (info) return true;
    if (!info.error().isNotFound()) return fail(info.error());
  }
  return false;
}

}  // namespace zorv::manager
