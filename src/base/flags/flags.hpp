#pragma once

// Command-line flag sets. A flag is written with one or two dashes ("-x" and
// "--x" alike), its value after "=" or as the next argument; a boolean flag
// takes its name alone or "=" and a boolean literal. Parsing stops at the
// first argument that is not a flag, at a lone "-", or after "--"; the rest
// are positional arguments. Diagnostics always name a flag with one dash.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace zorv::flags {

// "flag: help requested": "-h" or "-help" given to a set that does not
// define them.
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Each target is set to its default now and to a parsed value later; it
  // must outlive the set. Defining a name twice is a programming fault and
  // aborts.
  void stringVar(std::string* target, std::string name, std::string defaultValue, std::string help);
  void boolVar(bool* target, std::string name, bool defaultValue, std::string help);
  // Values in the flag integer form (0x, 0o, 0b, leading 0, underscores).
  void intVar(std::int64_t* target, std::string name, std::int64_t defaultValue, std::string help);

  // Parses `args` (the arguments after the verb). On failure the diagnostic
  // line (none for help) and the usage are written to `errOut`, and the
  // error's text is the diagnostic.
  Status parse(std::span<const std::string> args, std::ostream& errOut);

  // The arguments left after the flags.
  [[nodiscard]] const std::vector<std::string>& args() const { return positional_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::variant<std::string*, bool*, std::int64_t*> target;
    std::string help;
  };

  void define(std::string name, Flag flag);
  // Reads the flag at args[i] and advances i past what it used; false when
  // args[i] ends the flags (i then points at the first positional argument).
  Result<bool> parseOne(std::span<const std::string> args, std::size_t& i);
  Status setValue(const std::string& name, const Flag& flag, const std::string& value);
  void printUsage(std::ostream& out) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> positional_;
};

}  // namespace zorv::flags
