/*
 * Checks a runtime archive Catalog and returns the first failure. Version and list sizes come
 * first, then every line, then every machine. Absent lists count as empty. Line ids gathered while
 * checking lines are then used to refuse machines naming an unknown line, and machine ids use
 * their own set, so a machine may share an id with a line.
 */
#include "core/runtimecatalog/catalog.hpp"

#include <unordered_set>

#include "base/text/unicode.hpp"

namespace zorv::runtimecatalog {
namespace {

// Caps on list counts and on text; descriptions are bounded in bytes, names and module types in
// code points.
constexpr std::size_t kMaxLines = 256;
constexpr std::size_t kMaxMachines = 4096;
constexpr std::size_t kNameChars = 120;
constexpr std::size_t kModuleTypeChars = 100;
constexpr std::size_t kDescriptionBytes = 65535;

bool validDescription(std::string_view s) {
  // Descriptions may hold CR and LF, unlike names, since they skip Text.
  return s.size() <= kDescriptionBytes && s.find('\0') == std::string_view::npos && text::validUtf8(s);
}

bool validLine(const Line& line, std::unordered_set<std::string_view>& seen) {
  // insert().second is false for a repeated id; short-circuiting means an id is only recorded
  // after it matches the pattern. The views point into the catalog, so the set must not outlive
  // it.
  return catalogIDPattern.matches(line.id) && seen.insert(line.id).second &&
         Text(line.name, kNameChars, true) && validDescription(line.description);
}

bool validMachine(const Machine& machine, const std::unordered_set<std::string_view>& lineIds,
                  std::unordered_set<std::string_view>& seen) {
  // The lineIds lookup relies on every line having been validated and recorded first.
  return catalogIDPattern.matches(machine.id) && seen.insert(machine.id).second &&
         lineIds.contains(machine.lineId) && Text(machine.name, kNameChars, true) &&
         Text(machine.moduleType, kModuleTypeChars, false);
}

}  // namespace

const wirepatterns::Pattern catalogIDPattern("^[A-Za-z0-9][A-Za-z0-9_.-]{0,35}$");

bool Text(std::string_view s, std::size_t maxChars, bool requireContent) {
  if (!text::validUtf8(s) || text::codePointCount(s) > maxChars) return false;
  // The explicit length 3 keeps the NUL inside the set of refused characters.
  if (s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  // With content required, a value that trims to nothing fails.
  return !requireContent || !text::trimSpace(s).empty();
}

Status Catalog::Validate() const {
  static const std::vector<Line> noLines;
  static const std::vector<Machine> noMachines;
  // Static empty vectors let absent lists run through the same checks as empty ones.
  const std::vector<Line>& lineList = lines ? *lines : noLines;
  const std::vector<Machine>& machineList = machines ? *machines : noMachines;
  if (formatVersion != 1 || lineList.size() > kMaxLines || machineList.size() > kMaxMachines) {
    return fail("bounded schema-1 Runtime archive catalog required");
  }
  std::unordered_set<std::string_view> lineIds;
  for (const Line& line : lineList) {
    if (!validLine(line, lineIds)) return fail("invalid or duplicate compiled archive line");
  }
  std::unordered_set<std::string_view> machineIds;
  for (const Machine& machine : machineList) {
    if (!validMachine(machine, lineIds, machineIds)) {
      return fail("invalid, duplicate or out-of-scope compiled archive machine");
    }
  }
  return ok();
}

}  // namespace zorv::runtimecatalog
