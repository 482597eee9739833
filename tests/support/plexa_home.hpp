// A throw-away home for whole-program runs of `plexa`: its data folders, its
// runtime folder (the single-instance socket) and the program started in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"

namespace plexa::test {

class PlexaHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home() / "runtime");
    std::filesystem::permissions(home() / "runtime", std::filesystem::perms::owner_all);
  }

  std::filesystem::path home() const { return dir_.path(); }
  std::filesystem::path roaming() const { return home() / "roaming"; }
  std::filesystem::path log_path() const { return roaming() / "plexa-app" / "vorta.log"; }
  std::string log() const { return read_file_text(log_path()); }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home().string()},
            {"APPDATA", roaming().string()},
            {"LOCALAPPDATA", (home() / "local").string()},
            {"XDG_RUNTIME_DIR", (home() / "runtime").string()},
            {"XDG_CONFIG_HOME", (home() / "config").string()},
            // No session bus: credentials go to the file store of the home,
            // never to the keyring of whoever runs the tests.
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }

  // Starts the program with `args`; its standard output and error go to the
  // folder `name` of the home.
  std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& args, const std::string& name) {
    auto out = home() / name;
    std::filesystem::create_directories(out);
    return std::make_unique<ChildProcess>(PLEXA_BIN, args, env(), out);
  }

  // The same from where there is no display (ssh, a service, a script).
  std::unique_ptr<ChildProcess> launch_without_display(const std::vector<std::string>& args, const std::string& name) {
    auto out = home() / name;
    std::filesystem::create_directories(out);
    std::vector<std::string> env_args{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", PLEXA_BIN};
    env_args.insert(env_args.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>("/usr/bin/env", env_args, env(), out);
  }

  // The program with `args`, started in a mount namespace of its own after
  // `mounts` (shell commands) changed what it sees there, as a machine may
  // have it (a folder read-only, another hidden), without the variables
  // `unset`. The namespace is made inside a user namespace, which any user
  // may make where the system allows it. Nothing where it does not.
  std::unique_ptr<ChildProcess> launch_in_own_mounts(const std::string& mounts,
                                                     const std::vector<std::string>& unset,
                                                     const std::vector<std::string>& args,
                                                     const std::string& name) {
    auto out = home() / name;
    std::filesystem::create_directories(out);
    const std::vector<std::string> namespaces{"--user", "--map-root-user", "--mount", "--propagation",
                                              "private"};
    std::vector<std::string> probe = namespaces;
    probe.push_back("true");
    if (ChildProcess("/usr/bin/unshare", probe, env(), out).wait() != 0) return nullptr;
    std::vector<std::string> command = namespaces;
    command.insert(command.end(), {"/bin/sh", "-c", mounts + " && exec \"$@\"", "sh", "/usr/bin/env"});
    for (const std::string& name_unset : unset) command.insert(command.end(), {"-u", name_unset});
    command.push_back(PLEXA_BIN);
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>("/usr/bin/unshare", command, env(), out);
  }

  TempDir dir_;
};

}  // namespace plexa::test
