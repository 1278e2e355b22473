#pragma once

// The absolute paths of the host tools the Manager runs or requires. This is
// the one place that names them; tests hand a table of stand-ins instead.

#include <array>
#include <string>

namespace zorv::process {

struct Tools {
  std::string nmcli = "/usr/bin/nmcli";
  std::string busctl = "/usr/bin/busctl";
  std::string systemctl = "/usr/bin/systemctl";
  std::string systemdRun = "/usr/bin/systemd-run";
  std::string getconf = "/usr/bin/getconf";
  std::string docker = "/usr/bin/docker";
  // Host provisioning's tools; nologin is the backend account's shell.
  std::string useradd = "/usr/sbin/useradd";
  std::string visudo = "/usr/sbin/visudo";
  std::string systemdTmpfiles = "/usr/bin/systemd-tmpfiles";
  std::string nologin = "/usr/sbin/nologin";
  // The engine's address as the Docker client is told it, not a path.
  std::string dockerHost = "unix:///run/docker.sock";

  // The table with the production paths.
  static const Tools& production();

  // The tools that host control requires in production, in the order they
  // are checked.
  [[nodiscard]] std::array<const std::string*, 3> hostControlRequired() const {
    return {&nmcli, &busctl, &systemctl};
  }
};

}  // namespace zorv::process
