/*
 * Parses command-line arguments against a set of named flags and writes each parsed value straight
 * into the caller's variable. The define functions set the default, then store a typed pointer and
 * help text in a map ordered by name. parse calls parseOne over and over; each call consumes one
 * flag, plus its value when that comes from the next argument, and returns false where the flags
 * end. What follows becomes the positional arguments. Non-boolean values go through setValue, and
 * any failure makes parse write the diagnostic and the usage, which lists flags in the map's name
 * order.
 */
#include "base/flags/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "base/text/numbers.hpp"
#include "base/text/quote.hpp"

namespace zorv::flags {
namespace {

// Only these twelve exact spellings are accepted. Anything else, including "" and "yes", yields
// nullopt, which parseOne reports as a parse error.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

// The function-local static gives every caller the same sentinel object to compare against with
// is().
const Error& ErrHelp() {
  static const Error err = Error::sentinel("flag: help requested");
  return err;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// The check runs before emplace, so a first definition is never silently replaced.
void FlagSet::define(std::string name, Flag flag) {
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  flags_.emplace(std::move(name), std::move(flag));
}

// The target gets its default at definition time, so it holds a value even if parse is never
// called or fails before reaching this flag.
void FlagSet::stringVar(std::string* target, std::string name, std::string defaultValue, std::string help) {
  *target = std::move(defaultValue);
  define(std::move(name), Flag{target, std::move(help)});
}

void FlagSet::boolVar(bool* target, std::string name, bool defaultValue, std::string help) {
  *target = defaultValue;
  define(std::move(name), Flag{target, std::move(help)});
}

void FlagSet::intVar(std::int64_t* target, std::string name, std::int64_t defaultValue, std::string help) {
  *target = defaultValue;
  define(std::move(name), Flag{target, std::move(help)});
}

// Clearing first means that after a failed parse, args() is empty rather than left over from an
// earlier call.
Status FlagSet::parse(std::span<const std::string> args, std::ostream& errOut) {
  positional_.clear();
  std::size_t i = 0;
  while (true) {
    auto more = parseOne(args, i);
    if (!more) {
      // A help request skips the diagnostic line, but the usage is still written.
      if (!is(more.error(), ErrHelp())) errOut << more.error().text() << '\n';
      printUsage(errOut);
      return fail(more.error());
    }
    if (!*more) break;
  }
  // parseOne leaves i at the first positional argument, already past a "--" that ended the flags.
  // For example, {"-confirm", "--", "--"} stops with i at 2, so the rest is {"--"}.
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ok();
}

Result<bool> FlagSet::parseOne(std::span<const std::string> args, std::size_t& i) {
  if (i >= args.size()) return false;
  const std::string& arg = args[i];
  // An argument that is a lone "-", or that does not start with '-', ends the flags and is not
  // consumed.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    // A bare "--" is consumed but not kept as a positional argument.
    if (arg.size() == 2) {
      ++i;
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // This rejects "---x", "-=x" and "--=x". The name has to begin with a real character.
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
  ++i;

  std::optional<std::string> value;
  // Only the first '=' splits, so "-config=a=b" gives the value "a=b", and "-config=" gives an
  // empty value.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = std::string(name.substr(eq + 1));
    name = name.substr(0, eq);
  }
  // Lookup by string_view works without building a string because the map's comparator is
  // std::less<>.
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // "h" and "help" count as a help request only when the set does not define them.
    if (name == "help" || name == "h") return fail(ErrHelp());
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  const Flag& flag = it->second;
  // A boolean never consumes the next argument. Without "=", it is simply set to true.
  if (auto* b = std::get_if<bool*>(&flag.target)) {
    if (!value) {
      **b = true;
      return true;
    }
    auto parsed = parseBool(*value);
    if (!parsed)
      return fail(fmt::format("invalid boolean value {} for -{}: parse error", text::quote(*value), name));
    **b = *parsed;
    return true;
  }
  // A non-boolean flag takes the next argument whatever it looks like, even "-n" or "--".
  if (!value && i < args.size()) value = args[i++];
  if (!value) return fail(fmt::format("flag needs an argument: -{}", name));
  // it->first is passed because name is a view into arg. The map key is a std::string that
  // outlives the call.
  ZORV_TRY(setValue(it->first, flag, *value));
  return true;
}

// Booleans are handled in parseOne, so only a string or an integer target reaches here.
Status FlagSet::setValue(const std::string& name, const Flag& flag, const std::string& value) {
  if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
    return ok();
  }
  auto parsed = text::parseFlagInt(value);
  if (!parsed) {
    // Only a range error gets its own wording; every other failure reads "parse error".
    std::string_view why = parsed.error() == text::NumberError::range ? "value out of range" : "parse error";
    return fail(fmt::format("invalid value {} for flag -{}: {}", text::quote(value), name, why));
  }
  *std::get<std::int64_t*>(flag.target) = *parsed;
  return ok();
}

void FlagSet::printUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string_view type;
    // A boolean flag gets no type word in the usage.
    if (std::holds_alternative<std::string*>(flag.target)) type = " string";
    if (std::holds_alternative<std::int64_t*>(flag.target)) type = " int";
    out << "  -" << name << type << "\n    \t" << flag.help << '\n';
  }
}

}  // namespace zorv::flags
