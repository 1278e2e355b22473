#pragma once

// One OPC UA client connection as the handover catalog carries it, with its
// optional timing and batching settings and the key under which connections
// of identical settings share one client session.

#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::opcua {

struct Communication {
  std::optional<json::Int> pollIntervalMs{};
  std::optional<json::Int> requestTimeoutMs{};
  std::optional<json::Int> maxNodesPerRead{};
  std::optional<json::Int> maxNodesPerWrite{};
  std::optional<json::Int> reconnectFailureThreshold{};
  std::optional<json::Int> reconnectDelayMs{};
  std::optional<json::Int> writeRetryCount{};
  std::optional<json::Int> writeRetryDelayMs{};

  bool operator==(const Communication&) const = default;
};

constexpr auto jsonFields(json::Tag<Communication>) {
  using json::field;
  using json::omitEmpty;
  using C = Communication;
  return json::record<C>("Communication", field("pollIntervalMs", &C::pollIntervalMs, omitEmpty),
                         field("requestTimeoutMs", &C::requestTimeoutMs, omitEmpty),
                         field("maxNodesPerRead", &C::maxNodesPerRead, omitEmpty),
                         field("maxNodesPerWrite", &C::maxNodesPerWrite, omitEmpty),
                         field("reconnectFailureThreshold", &C::reconnectFailureThreshold, omitEmpty),
                         field("reconnectDelayMs", &C::reconnectDelayMs, omitEmpty),
                         field("writeRetryCount", &C::writeRetryCount, omitEmpty),
                         field("writeRetryDelayMs", &C::writeRetryDelayMs, omitEmpty));
}

struct Connection {
  std::string id{};
  std::string endpointUrl{};
  std::string securityMode{};
  std::string securityPolicy{};
  std::string username{};
  // Plain text: held only in memory and in the private handover documents.
  std::string password{};
  std::string credentialRef{};
  std::optional<Communication> communication{};

  // Fails on the first present setting outside its bounds, in field order.
  [[nodiscard]] Status ValidateCommunication() const;

  // The configured value, unbounded, or the default when absent.
  [[nodiscard]] std::chrono::nanoseconds PollInterval() const;
  [[nodiscard]] std::chrono::nanoseconds RequestTimeout() const;
  [[nodiscard]] std::chrono::nanoseconds ReconnectDelay() const;
  [[nodiscard]] json::Int MaxNodesPerRead() const;
  [[nodiscard]] json::Int MaxNodesPerWrite() const;
  [[nodiscard]] json::Int ReconnectFailureThreshold() const;

  // The time one write may take with all its retries; `fallback` stands in
  // for an absent request timeout when it is positive.
  [[nodiscard]] std::chrono::nanoseconds WriteBudget(std::chrono::nanoseconds fallback) const;

  // The session pool key, 64 lower-case hex digits. `id` and
  // `credentialRef` stay out of it, so connections that differ only there
  // share one session.
  [[nodiscard]] std::string Key() const;

  bool operator==(const Connection&) const = default;
};

constexpr auto jsonFields(json::Tag<Connection>) {
  using json::field;
  using json::omitEmpty;
  using C = Connection;
  return json::record<C>("Connection", field("id", &C::id), field("endpointUrl", &C::endpointUrl),
                         field("securityMode", &C::securityMode), field("securityPolicy", &C::securityPolicy),
                         field("username", &C::username), field("password", &C::password),
                         field("credentialRef", &C::credentialRef, omitEmpty),
                         field("communication", &C::communication, omitEmpty));
}

}  // namespace zorv::opcua
