// The reader of the desktop's proxy settings as GIO's resolver answers them
// (an https_proxy, a desktop setting, a PAC script's answer): one answer a
// line. A proxy it takes keeps its user name and password out of its
// address, and the address shows as it is. Nothing it tells, taken or
// refused (the proxy's address, its shown form, the error, the shown form
// of each answer), depends on what stands between an answer's "://" and its
// last '@': the same answers with other letters and digits written there
// tell exactly the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/web_client.hpp"

namespace {

// Another letter or digit of the same kind for each of `c`, keeping what
// could change how an answer is cut or decoded: '0' (as in "%00") and the
// hexadecimal letters stay as they are, so do all other bytes.
char other_letter_or_digit(char c) {
  if (c >= 'g' && c <= 'z') return c == 'z' ? 'g' : static_cast<char>(c + 1);
  if (c >= 'G' && c <= 'Z') return c == 'Z' ? 'G' : static_cast<char>(c + 1);
  if (c >= '1' && c <= '9') return c == '9' ? '1' : static_cast<char>(c + 1);
  return c;
}

// `answer` with the letters and digits between its "://" and its last '@'
// replaced.
std::string with_other_user_information(std::string answer) {
  const std::size_t scheme_end = answer.find("://");
  const std::size_t at = answer.rfind('@');
  if (scheme_end == std::string::npos || at == std::string::npos || at < scheme_end + 3) return answer;
  for (std::size_t i = scheme_end + 3; i < at; ++i) answer[i] = other_letter_or_digit(answer[i]);
  return answer;
}

// Everything the reader tells of `answers`, as one text.
std::string told(const std::vector<std::string>& answers) {
  const auto proxy = plexa::web_proxy_from_resolver(answers);
  std::string text = proxy ? "taken " + proxy->address + " shown " + plexa::web_proxy_shown(proxy->address)
                           : "refused " + proxy.error();
  for (const std::string& answer : answers) text += "\nshown " + plexa::web_proxy_shown(answer);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> answers;
  std::vector<std::string> others;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    answers.emplace_back(text.substr(0, end));
    others.push_back(with_other_user_information(answers.back()));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  const auto proxy = plexa::web_proxy_from_resolver(answers);
  if (proxy && (proxy->address.find('@') != std::string::npos ||
                (!proxy->address.empty() && plexa::web_proxy_shown(proxy->address) != proxy->address))) {
    __builtin_trap();
  }
  if (told(answers) != told(others)) __builtin_trap();
  return 0;
}
