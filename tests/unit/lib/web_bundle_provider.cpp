// Setup starts the web bundles, which serve through the process-wide provider
// that start-up makes before the application is built. Suites that run setup
// without start-up make it here, over the built-in front end.
#include "manifest/context/asset_index.hpp"
#include "content/webbundle/assets.hpp"

namespace plexa {
namespace {

const bool provider_made = [] {
  webbundle_provider_register(
      std::make_shared<webbundle::WebBundleProvider>(std::make_shared<AssetIndexSource>(builtin_asset_index())));
  return true;
}();

}  // namespace
}  // namespace plexa
