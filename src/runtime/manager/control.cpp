/*
 * Turns control-socket requests and responses into one compact JSON line each, and reads them back
 * with the strict decoder. A bare refusal is a default response with only its error filled in.
 */
#include "runtime/manager/control.hpp"

#include <utility>

namespace zorv::manager {

ControlResponse bareRefusal(std::string code, std::string message) {
  ControlResponse r;
  r.error = ControlError{std::move(code), std::move(message)};
  return r;
}

namespace {

// Appending the newline after the compact encoding makes each document exactly one line on the
// socket.
template <class T>
std::string line(const T& value) {
  std::string out = json::encode(value);
  out.push_back('\n');
  return out;
}

}  // namespace

std::string encodeControlRequest(const ControlRequest& request) { return line(request); }

std::string encodeControlResponse(const ControlResponse& response) { return line(response); }

Result<ControlRequest> decodeControlRequest(std::string_view bytes) {
  ControlRequest r;
  ZORV_TRY(json::decodeStrict(bytes, r));
  return r;
}

Result<ControlResponse> decodeControlResponse(std::string_view bytes) {
  ControlResponse r;
  ZORV_TRY(json::decodeStrict(bytes, r));
  return r;
}

}  // namespace zorv::manager
