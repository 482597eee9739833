// Builds a pl-setup with the packer, as the `dist` target does: the classic
// installer carrying the real plexa and its files, behind pl-setup.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace plexa::setup {

// pl-setup carrying the classic installer that carries `version`, made in
// `folder`.
inline std::filesystem::path pack_setup(const std::filesystem::path& folder, const std::string& version) {
  std::filesystem::create_directories(folder);
  const std::string names = " --product Plexa --version " + version + " --publisher 'PLEXA LLC' --exe plexa";
  std::string classic = std::string(PLEXA_PAYLOAD_PACKER) + " classic --program " + PLEXA_CLASSIC_INSTALLER +
                        " --out " + (folder / "Plexa-installer").string() + names + " --file plexa=" + PLEXA_BIN +
                        ":755 --file web-extensions/plexa-web-process.so=" + PLEXA_WEB_EXTENSION +
                        ":644 --file pl-setup=" + PLEXA_SETUP_BIN + ":755";
  for (const char* size : {"16", "32", "48", "256"}) {
    classic += std::string(" --file icons/") + size + ".png=" + PLEXA_SOURCE_DIR + "/frontend/icons/app/" + size +
               ".png:644";
  }
  const std::string setup = std::string(PLEXA_PAYLOAD_PACKER) + " setup --program " + PLEXA_SETUP_BIN + " --payload " +
                            (folder / "Plexa-installer").string() + " --out " + (folder / "pl-setup").string() + names +
                            " --identifier plexa-app --setup-name Plexa-installer --app-bytes-of " + PLEXA_BIN;
  EXPECT_EQ(std::system(classic.c_str()), 0);
  EXPECT_EQ(std::system(setup.c_str()), 0);
  return folder / "pl-setup";
}

}  // namespace plexa::setup
