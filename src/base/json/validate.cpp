/*
 * Implements two whole-value checks on top of the tokenizer. rejectDuplicateKeys walks one value
 * token by token and mirrors each container open and close into SeenKeys, which scopes member
 * names per object. checkValid lets skipRest consume one value, then accepts only white space
 * after it, and maps any early end of input to a single message.
 */
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/json/text.hpp"
#include "base/json/tokenizer.hpp"

namespace zorv::json {
namespace {

// The member names seen in each open object. Names are kept in one flat
// list; an object with many members also gets a hash set.
class SeenKeys {
 public:
  // Arrays get a frame too, so that each close() stays paired with its open(). first marks where
  // this object's names start in keys_.
  void open(bool object) { frames_.push_back(Frame{object, keys_.size(), nullptr}); }
  void close() {
    // Truncating to first drops the names of the object being closed, along with anything a deeper
    // object left there.
    keys_.resize(frames_.back().first);
    frames_.pop_back();
  }
  [[nodiscard]] bool inObject() const { return !frames_.empty() && frames_.back().object; }

  // False when the current object already holds `name`.
  bool add(std::string_view name) {
    Frame& f = frames_.back();
    // Once the hash set exists, names go only into it and no longer into keys_.
    if (f.big) return f.big->insert(name).second;
    for (std::size_t i = f.first; i < keys_.size(); ++i) {
      if (keys_[i] == name) return false;
    }
    keys_.push_back(name);
    // The set is built when the 17th distinct name arrives, holding all 17 names, so later lookups
    // no longer scan the list.
    if (keys_.size() - f.first > kLinearLimit) {
      f.big = std::make_unique<std::unordered_set<std::string_view>>(
          keys_.begin() + static_cast<long>(f.first), keys_.end());
    }
    return true;
  }

  // Keeps an unescaped name alive for as long as the walk runs.
  std::string_view own(std::string text) { return owned_.emplace_back(std::move(text)); }

 private:
  static constexpr std::size_t kLinearLimit = 16;
  struct Frame {
    bool object;
    std::size_t first;
    std::unique_ptr<std::unordered_set<std::string_view>> big;
  };
  std::vector<Frame> frames_;
  std::vector<std::string_view> keys_;
  // A deque does not move its existing strings when it grows, so the views handed out by own()
  // stay valid.
  std::deque<std::string> owned_;
};

}  // namespace

Status rejectDuplicateKeys(Tokenizer& tok) {
  Token t;
  if (!tok.next(t)) return fail(tok.err());
  // A scalar has no members, so one token settles it.
  if (t.kind != TokenKind::objectBegin && t.kind != TokenKind::arrayBegin) return ok();
  SeenKeys seen;
  seen.open(t.kind == TokenKind::objectBegin);
  // base is the depth before the first container, and the walk ends when that container closes.
  const std::size_t base = tok.depth() - 1;
  while (tok.depth() > base) {
    if (!tok.next(t)) return fail(tok.err());
    switch (t.kind) {
      case TokenKind::objectBegin:
      case TokenKind::arrayBegin:
        seen.open(t.kind == TokenKind::objectBegin);
        break;
      case TokenKind::objectEnd:
      case TokenKind::arrayEnd:
        seen.close();
        break;
      case TokenKind::string:
        if (t.key) {
          const std::string_view raw = tok.raw(t);
          const std::string_view name =
              t.simple ? raw.substr(1, raw.size() - 2) : seen.own(detail::unquote(raw));
          if (!seen.add(name)) return fail("duplicate JSON property");
        }
        break;
      default:
        break;
    }
  }
  return ok();
}

Status checkValid(std::string_view bytes) {
  Tokenizer tok(bytes);
  Token t;
  if (!tok.next(t) || !tok.skipRest(t)) {
    // Both kinds of early end, between tokens or inside one, give this one message.
    if (tok.ended()) return fail("unexpected end of JSON input");
    return fail(tok.err());
  }
  // Checks byte by byte so the first byte that is not white space can be quoted in the error.
  for (std::size_t i = tok.offset(); i < bytes.size(); ++i) {
    if (!onlySpace(bytes.substr(i, 1))) {
      return fail(fmt::format("invalid character {} after top-level value",
                              quoteByte(static_cast<unsigned char>(bytes[i]))));
    }
  }
  return ok();
}

}  // namespace zorv::json
