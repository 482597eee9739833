/*
 * Takes the user's language from the first locale variable that is set and not empty, and gives it
 * as a tag, or as empty text for the plain C locale.
 */
#include "platform/locale.hpp"

#include <cstdlib>
#include <string_view>

namespace plexa::platform {

std::string preferred_ui_language() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string_view locale = value;
    locale = locale.substr(0, locale.find(':'));
    // "de_DE.UTF-8@euro" is cut to "de_DE" here and leaves as "de-DE".
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    std::string tag(locale);
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return {};
}

}  // namespace plexa::platform
