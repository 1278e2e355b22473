/*
 * Implements Error as a shared, immutable Node filled once by a factory. wrap, withCause and
 * operation link a new node to an older one as its cause, and join holds several. sysErrno, is and
 * findOperationError all search depth first: the node itself, then its cause, then the joined
 * errors in order. A sentinel's identity is the address of its own node, so matching never depends
 * on text.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zorv {

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
  std::vector<Error> joined;
  std::optional<OperationError> op;
  std::any attachment;
  int errnum = 0;
  // Set only by sentinel() to the node's own address; copies of the Error share the node and so
  // keep the same identity.
  const void* sentinelId = nullptr;
};

namespace {

std::shared_ptr<Error::Node> makeNode(std::string text) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  return n;
}

}  // namespace

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Lowers only an ASCII capital: "No such file or directory" becomes "no such file or directory".
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

Error Error::msg(std::string text) { return Error(makeNode(std::move(text))); }

Error Error::sentinel(std::string text) {
  auto n = makeNode(std::move(text));
  // Two sentinels with the same text get different nodes and so never match each other.
  n->sentinelId = n.get();
  return Error(std::move(n));
}

Error Error::sys(int errnum, std::string_view op, std::string_view path) {
  // For example sys(ENOENT, "lstat", "/x") reads "lstat /x: no such file or directory".
  auto n = makeNode(fmt::format("{} {}: {}", op, path, errnoText(errnum)));
  n->errnum = errnum;
  return Error(std::move(n));
}

Error Error::sysRename(int errnum, std::string_view oldPath, std::string_view newPath) {
  auto n = makeNode(fmt::format("rename {} {}: {}", oldPath, newPath, errnoText(errnum)));
  n->errnum = errnum;
  return Error(std::move(n));
}

Error Error::sysBare(int errnum) {
  auto n = makeNode(errnoText(errnum));
  n->errnum = errnum;
  return Error(std::move(n));
}

Error Error::operation(std::string code, std::string message, std::optional<Error> cause) {
  // message is copied into the node text before it is moved into op, so the text and the
  // OperationError both hold it.
  auto n = makeNode(message);
  n->op = OperationError{std::move(code), std::move(message)};
  n->cause = std::move(cause);
  return Error(std::move(n));
}

Error Error::withCause(std::string text, Error cause) {
  auto n = makeNode(std::move(text));
  n->cause = std::move(cause);
  return Error(std::move(n));
}

Error Error::withAttachment(std::string text, std::any value, std::optional<Error> cause) {
  auto n = makeNode(std::move(text));
  n->attachment = std::move(value);
  n->cause = std::move(cause);
  return Error(std::move(n));
}

Error Error::wrap(std::string_view prefix) const {
  // Wrapping "lstat /x: ..." with "reading journal" gives "reading journal: lstat /x: ...", and
  // the older error stays reachable as the cause.
  return withCause(fmt::format("{}: {}", prefix, node_->text), *this);
}

const std::string& Error::text() const { return node_->text; }

// Returns the first nonzero number, checking this node, then the cause chain, then each joined
// error in order.
int Error::sysErrno() const {
  if (node_->errnum != 0) return node_->errnum;
  if (node_->cause) {
    if (int e = node_->cause->sysErrno()) return e;
  }
  for (const auto& j : node_->joined) {
    if (int e = j.sysErrno()) return e;
  }
  return 0;
}

bool Error::isNotFound() const { return is(*this, ErrNotExist()); }

const std::optional<Error>& Error::cause() const { return node_->cause; }
const std::vector<Error>& Error::joined() const { return node_->joined; }
const std::any& Error::attachment() const { return node_->attachment; }
const std::optional<OperationError>& Error::operationError() const { return node_->op; }

Error join(std::vector<Error> errors) {
  std::string text;
  // An empty list gives an empty text.
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) text += '\n';
    text += errors[i].text();
  }
  auto n = makeNode(std::move(text));
  n->joined = std::move(errors);
  return Error(std::move(n));
}

bool is(const Error& err, const Error& target) {
  const Error::Node& t = *target.node_;
  const Error::Node& n = *err.node_;
  if (t.sentinelId != nullptr && n.sentinelId == t.sentinelId) return true;
  // Any node carrying ENOENT matches ErrNotExist, or a copy of it, without being a sentinel
  // itself.
  if (t.sentinelId == ErrNotExist().node_->sentinelId && n.errnum == ENOENT) return true;
  if (n.cause && is(*n.cause, target)) return true;
  for (const auto& j : n.joined) {
    if (is(j, target)) return true;
  }
  return false;
}

std::optional<OperationError> findOperationError(const Error& err) {
  if (err.operationError()) return err.operationError();
  if (err.cause()) {
    if (auto op = findOperationError(*err.cause())) return op;
  }
  for (const auto& j : err.joined()) {
    if (auto op = findOperationError(j)) return op;
  }
  return std::nullopt;
}

// Function-local statics create each sentinel identity once, on first use.
const Error& ErrCanceled() {
  static const Error e = Error::sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::sentinel("context deadline exceeded");
  return e;
}

const Error& ErrNotExist() {
  static const Error e = Error::sentinel("file does not exist");
  return e;
}

}  // namespace zorv
