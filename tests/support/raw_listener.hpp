#pragma once

// Test-only: a listening socket on a free loopback port, for peers that must
// misbehave at the byte level (read nothing, close after each reply, answer
// with canned bytes), which an HTTP server library cannot be made to do.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "base/fd.hpp"

namespace zorv::testing {

class RawListener {
 public:
  RawListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }

  // The next connection, or an invalid descriptor when none came within limit.
  UniqueFd accept(std::chrono::milliseconds limit) const {
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    return UniqueFd(
        ::poll(&p, 1, static_cast<int>(limit.count())) == 1 ? ::accept(fd_.get(), nullptr, nullptr) : -1);
  }

  std::uint16_t port = 0;

 private:
  UniqueFd fd_;
};

}  // namespace zorv::testing
