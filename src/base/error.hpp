#pragma once

// Errors are values. An Error is immutable and cheap to copy: it shares one
// node holding its text, an optional wrapped cause, the errors it joins, an
// optional operator-facing OperationError, an optional system error number
// and an optional typed attachment of a layer above (found with findAttached).

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv {

// The error that reaches an operator: a stable snake_case code and a short
// message; ControlError is its wire form.
struct OperationError {
  std::string code;
  std::string message;
};

class Error {
 public:
  // A plain error with a fixed sentence.
  static Error msg(std::string text);
  // A new sentinel identity; is() matches it through any wrapping.
  static Error sentinel(std::string text);
  // A system error "op path: text" (lstat, open, mkdir, ...).
  static Error sys(int errnum, std::string_view op, std::string_view path);
  // "rename old new: text".
  static Error sysRename(int errnum, std::string_view oldPath, std::string_view newPath);
  // The system's bare text ("resource temporarily unavailable").
  static Error sysBare(int errnum);
  // An operator-facing error; its text is the message.
  static Error operation(std::string code, std::string message, std::optional<Error> cause = std::nullopt);
  // An error with its own text that keeps `cause` in its chain.
  static Error withCause(std::string text, Error cause);
  // An error whose text is `text` and that carries `value`, a copyable value
  // of a layer above, for findAttached<T>, so that a kind of error is found
  // by its type, never by its words. It is no OperationError: the envelope
  // never takes it for one. `cause` stays in its chain.
  template <class T>
  static Error attached(std::string text, T value, std::optional<Error> cause = std::nullopt) {
    return withAttachment(std::move(text), std::any(std::move(value)), std::move(cause));
  }

  // "prefix: <this text>", keeping this error as cause.
  [[nodiscard]] Error wrap(std::string_view prefix) const;

  [[nodiscard]] const std::string& text() const;
  // The first system error number in the chain, 0 when none.
  [[nodiscard]] int sysErrno() const;
  // True when the chain holds ENOENT (and only ENOENT).
  [[nodiscard]] bool isNotFound() const;
  [[nodiscard]] const std::optional<Error>& cause() const;
  [[nodiscard]] const std::vector<Error>& joined() const;
  [[nodiscard]] const std::optional<OperationError>& operationError() const;
  // Empty unless this node was made by attached().
  [[nodiscard]] const std::any& attachment() const;

  friend Error join(std::vector<Error> errors);
  friend bool is(const Error& err, const Error& target);

 public:
  struct Node;

 private:
  static Error withAttachment(std::string text, std::any value, std::optional<Error> cause);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Texts separated by "\n"; each joined error stays reachable for is().
Error join(std::vector<Error> errors);
// Finds the sentinel identity of `target` anywhere in err's chain.
bool is(const Error& err, const Error& target);
// The first OperationError found walking the chain (wrapping and joins).
std::optional<OperationError> findOperationError(const Error& err);

// The first attachment of type T found walking the chain (wrapping and joins,
// depth first, in the order findOperationError walks).
template <class T>
std::optional<T> findAttached(const Error& err) {
  if (const T* v = std::any_cast<T>(&err.attachment())) return *v;
  if (err.cause()) {
    if (auto v = findAttached<T>(*err.cause())) return v;
  }
  for (const auto& j : err.joined()) {
    if (auto v = findAttached<T>(j)) return v;
  }
  return std::nullopt;
}

// The C library's message with its first letter lowered.
std::string errnoText(int errnum);

// Sentinels available from the start.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrNotExist();          // matches ENOENT system errors

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error::msg(std::move(text)));
}
inline Status ok() { return {}; }

}  // namespace zorv

#define ZORV_TRY_CONCAT_(a, b) a##b
#define ZORV_TRY_NAME_(n) ZORV_TRY_CONCAT_(zorvTryResult_, n)
#define ZORV_TRY_IMPL_(name, expr)                                               \
  ({                                                                             \
    auto&& name = (expr);                                                        \
    if (!name) return ::std::unexpected<::zorv::Error>(std::move(name).error()); \
    std::move(name).value();                                                     \
  })
// Propagates the error of a Result/Status; yields the value otherwise.
#define ZORV_TRY(expr) ZORV_TRY_IMPL_(ZORV_TRY_NAME_(__COUNTER__), expr)
