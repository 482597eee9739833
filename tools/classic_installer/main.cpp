// The classic installer. Started under any name but "uninstall.exe" it
// installs the files it carries; its copy "uninstall.exe" in the install
// folder removes them again. docs/classic-installer.md is the contract.
#include <cstdio>

#include "classic.hpp"
#include "payload/payload.hpp"

int main(int argc, char** argv) {
  using namespace plexa::classic;
  std::error_code error;
  const fs::path own_path = fs::read_symlink("/proc/self/exe", error);
  if (error) return kExitFailed;
  const std::string name = argc > 0 ? fs::path(argv[0]).filename().string() : std::string();
  const bool uninstaller = name == kUninstallerName || own_path.filename() == kUninstallerName;
  const auto switches = parse_switches({argv + (argc > 0 ? 1 : 0), argv + argc}, uninstaller);
  if (!switches) {
    std::fprintf(stderr, "usage: %s [/S] [/PLCLASSIC] %s<absolute folder>] [/P /UPDATE [/R] [/ARGS ...]]\n",
                 name.c_str(), uninstaller ? "[_?=" : "[/NODESKTOP] [/D=");
    return kExitUsage;
  }
  if (uninstaller) {
    if (switches->classic) {
      return classic_dialog("Remove Plexa from this computer?", "Plexa was removed.", run_uninstall, own_path,
                            *switches);
    }
    return run_uninstall(own_path, *switches);
  }
  if (switches->classic) {
    return classic_dialog("Install Plexa?", "Plexa is installed.", run_install, own_path, *switches);
  }
  return run_install(own_path, *switches);
}
