#pragma once

// The stand-in backend's side of the presentation channel: the presentation
// it serves, a change it holds fenced, and the replies of the four actions.
// It keeps all of it in memory, so a Manager that crashes and comes back
// finds the backend as it left it.

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "tests/fakes/json_text.hpp"

namespace zorv::fakes {

struct FakeBase {
  std::string releaseId;
  std::string presentationId;
  std::uint64_t generation = 0;
  bool operator==(const FakeBase&) const = default;
};

inline std::string baseJson(const FakeBase& b) {
  return "{\"releaseId\":" + jsonQuote(b.releaseId) + ",\"presentationId\":" + jsonQuote(b.presentationId) +
         ",\"generation\":" + std::to_string(b.generation) + "}";
}

inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The text of "key":"value" in a compact document, the first one from `from`.
inline std::string stringMember(const std::string& doc, const std::string& key, std::size_t from = 0) {
  const std::string marker = "\"" + key + "\":\"";
  const auto at = doc.find(marker, from);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return doc.substr(start, doc.find('"', start) - start);
}

inline std::uint64_t numberMember(const std::string& doc, const std::string& key, std::size_t from = 0) {
  const std::string marker = "\"" + key + "\":";
  const auto at = doc.find(marker, from);
  if (at == std::string::npos) return 0;
  return std::strtoull(doc.c_str() + at + marker.size(), nullptr, 10);
}

// The base a compiled release directory stands for at that generation: its
// manifest's digest and its graph's presentation (the graph's first
// presentationId member is its own, ahead of the renderers').
inline FakeBase baseOfDirectory(const std::string& dir, std::uint64_t generation) {
  return {sha256Hex(fileText(dir + "/manifest.json")),
          stringMember(fileText(dir + "/compiled-presentation.json"), "presentationId"), generation};
}

struct FakePresentation {
  FakeBase served;
  FakeBase previous;
  FakeBase candidate;
  bool fenced = false;
  std::string operationId;

  // Served from start: what the Manager selected in the environment.
  void start(const char* directory, const char* generation) {
    if (directory == nullptr || *directory == '\0') return;
    served = baseOfDirectory(directory, generation ? std::strtoull(generation, nullptr, 10) : 0);
    previous = served;
  }

  [[nodiscard]] std::string json() const {
    return "{\"base\":" + baseJson(served) + ",\"fenced\":" + (fenced ? "true" : "false") +
           ",\"operationId\":" + jsonQuote(operationId) + "}";
  }
};

// The scenario's keys, looked up by the caller's map.
using FakeScenario = std::map<std::string, std::string>;

inline std::string scenarioValue(const FakeScenario& s, const std::string& key,
                                 const std::string& fallback = "") {
  auto it = s.find(key);
  return it == s.end() ? fallback : it->second;
}

// The generation a rollback restores, after the scenario's
// "rollbackGeneration": "same" (the previous one), "+N" (the previous one
// plus N) or a decimal number; unset, one more than the generation served,
// as a backend whose counter only grows.
inline std::uint64_t rollbackGeneration(const FakeScenario& s, const FakePresentation& p) {
  const std::string rule = scenarioValue(s, "rollbackGeneration");
  if (rule.empty()) return p.served.generation + 1;
  if (rule == "same") return p.previous.generation;
  if (rule[0] == '+') return p.previous.generation + std::strtoull(rule.c_str() + 1, nullptr, 10);
  return std::strtoull(rule.c_str(), nullptr, 10);
}

// Acts on one authorized request; the status code and the reply.
inline std::pair<int, std::string> presentationAnswer(FakePresentation& p, const FakeScenario& s,
                                                      const std::string& action, const std::string& body) {
  const bool supported = scenarioValue(s, "supported", "true") == "true";
  const bool full = scenarioValue(s, "fullActivationRequired") == "true";
  const bool busy = scenarioValue(s, "busy") == "true";
  const bool staysFenced = scenarioValue(s, "staysFenced") == "true";
  const std::string op = stringMember(body, "operationId");
  int status = 200;
  if (action == "prepare") {
    const auto basePart = body.find("\"base\":");
    const FakeBase asked{stringMember(body, "releaseId", basePart),
                         stringMember(body, "presentationId", basePart),
                         numberMember(body, "generation", basePart)};
    const auto candidatePart = body.find("\"candidate\":");
    if (!supported || full || busy) {
      status = 409;
    } else if (asked == p.served) {
      p.previous = p.served;
      p.candidate = baseOfDirectory(stringMember(body, "directory", candidatePart), p.served.generation + 1);
      p.fenced = true;
      p.operationId = op;
    }
  } else if (action == "commit") {
    if (p.fenced && op == p.operationId) {
      p.served = p.candidate;
      p.fenced = staysFenced;
    }
  } else if (action == "rollback") {
    p.served = {p.previous.releaseId, p.previous.presentationId, rollbackGeneration(s, p)};
    p.fenced = staysFenced;
    p.operationId = op;
  } else if (action != "status") {
    return {404, "{\"error\":{\"code\":\"not_found\",\"message\":\"unknown action\"}}"};
  }
  const std::string replyOp = scenarioValue(s, "presentationOperationId", p.operationId);
  std::string reply =
      "{\"feature\":\"compiled-presentation-v1\",\"state\":" + jsonQuote(p.fenced ? "fenced" : "serving") +
      ",\"operationId\":" + jsonQuote(replyOp) +
      ",\"engineId\":\"\",\"controlContractId\":\"\",\"supported\":" + (supported ? "true" : "false") +
      ",\"fenced\":" + (p.fenced ? "true" : "false") + ",\"base\":" + baseJson(p.served) +
      ",\"nativeProtocol\":0,\"webPresentationId\":\"\"," +
      "\"fullActivationRequired\":" + (full ? "true" : "false") + ",\"busy\":" + (busy ? "true" : "false") +
      "}";
  return {status, std::move(reply)};
}

// A reply of exactly `total` bytes: "inside" grows a member the Manager does
// not read, so the value itself ends late; "after" pads after the value.
inline std::string padReply(const std::string& reply, const std::string& where, std::size_t total) {
  if (reply.size() >= total) return reply;
  const std::size_t extra = total - reply.size();
  if (where == "after") return reply + std::string(extra, ' ');
  const std::string marker = "\"engineId\":\"";
  std::string out = reply;
  out.insert(out.find(marker) + marker.size(), std::string(extra, 'e'));
  return out;
}

}  // namespace zorv::fakes
