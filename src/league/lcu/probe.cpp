/*
 * Scans the process table for the League client and judges from that scan whether a lockfile
 * belongs to it. The scan picks one process for the Wine prefix and the UX process for the command
 * line, whose options fill a ClientCommandLine. lcu_process_alive then works on that result alone,
 * so it is only as fresh as the scan it is given.
 */
#include "league/lcu/probe.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "common/encoding.hpp"
#include "league/lcu/lockfile.hpp"

namespace plexa {
namespace {

// What the client's Wine prefix is made of, read from its environment at one go.
constexpr std::array<std::string_view, 2> wine_variables{"WINEPREFIX", "HOME"};

bool is_ux_exe(std::string_view name) { return common::ascii_iequals(name, "LeagueClientUx.exe"); }

// Decimal digits after at most one sign; `allow_minus` decides whether the
// sign may be '-'.
template <typename Integer>
std::optional<Integer> read_decimal(std::string_view text, bool allow_minus) {
  // std::from_chars accepts no '+', so the sign is taken off by hand and only a '-' is put back.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // This refuses a second sign: "+-5" becomes "-5" here, which from_chars would otherwise read as
  // -5.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Parsing the digits with their '-' keeps the most negative value in range.
  std::string digits = negative ? "-" : "";
  digits += text;
  Integer value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both out-of-range numbers and trailing text give nothing, such as "65536" for a 16-bit port or
  // "2999x".
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The last usable occurrence of an option wins. "--app-port=0" after "--app-port=2999" clears the
// port, while an empty "--app-port=" is skipped and leaves 2999.
void apply_options(const std::vector<std::string>& arguments, ClientCommandLine& result) {
  for (const std::string& argument : arguments) {
    if (auto value = lcu_option_value(argument, "--app-port")) {
      const auto port = read_decimal<std::uint16_t>(*value, false);
      result.app_port = port && *port != 0 ? port : std::nullopt;
    } else if (auto token = lcu_option_value(argument, "--remoting-auth-token")) {
      result.remoting_auth_token = std::move(token);
    } else if (auto pid = lcu_option_value(argument, "--app-pid")) {
      result.app_pid = read_decimal<std::int64_t>(*pid, true);
    } else if (auto folder = lcu_option_value(argument, "--install-directory")) {
      result.install_directory = std::move(folder);
    }
  }
}

std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

bool lcu_is_client_exe(std::string_view name) {
  return common::ascii_iequals(name, "LeagueClient.exe") || is_ux_exe(name);
}

std::optional<std::string> lcu_option_value(std::string_view argument, std::string_view option) {
  argument = trim_quotes(lcu_trim_white_space(argument));
  // The '=' must follow the option directly, so "--app-portal=1" does not count as "--app-port".
  if (!argument.starts_with(option) || argument.substr(option.size()).find('=') != 0) return std::nullopt;
  // The value is trimmed again because quotes may surround it alone: --app-pid="42" loses its last
  // quote above and its first one here, leaving 42.
  const std::string_view value = trim_quotes(lcu_trim_white_space(argument.substr(option.size() + 1)));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

ClientCommandLine lcu_read_command_line(platform::ProcessTable& processes) {
  ClientCommandLine result;
  for (platform::ProcessEntry& process : processes.list()) {
    // The id and name are read before the entry is moved into `league` below.
    if (is_ux_exe(process.name)) result.ux_pid = process.pid;
    if (lcu_is_client_exe(process.name)) result.league.push_back(std::move(process));
  }
  result.league_processes = !result.league.empty();
  if (!result.league_processes) return result;
  // The list is not empty here, so front() is valid when no UX process was seen.
  const std::uint32_t client = result.ux_pid.value_or(result.league.front().pid);
  const auto environment = processes.environment_variables(client, wine_variables);
  // Neither at all: its environment could not be read.
  if (!environment.empty()) {
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
      const auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    result.wine_prefix = platform::wine_prefix_from(value("WINEPREFIX"), value("HOME"));
  }
  if (!result.ux_pid) return result;
  // The process may have ended since it was listed; `readable` then stays false and the options
  // stay absent.
  const auto arguments = processes.command_line(*result.ux_pid);
  if (!arguments || arguments->empty()) return result;
  result.readable = true;
  apply_options(*arguments, result);
  return result;
}

PidOwner lcu_process_alive(const ClientCommandLine& client, const Lockfile& lockfile) {
  const std::int64_t pid = lockfile.pid;
  // The check comes before the cast below, which would turn 4294967297 into 1 and could match an
  // unrelated entry.
  if (pid < 1 || pid > std::numeric_limits<std::uint32_t>::max()) return PidOwnerGone{};
  for (const platform::ProcessEntry& process : client.league) {
    if (process.pid == static_cast<std::uint32_t>(pid)) return PidOwnerLeague{process.name};
  }
  // An absent option equals no number, so an unread command line ties nothing. Under Wine, a
  // lockfile id of 312 matches --app-pid=312 although the UX process is listed under, say, 48210;
  // the loop then finds that process by its listed id.
  if (client.app_pid == pid || client.app_port == lockfile.port) {
    for (const platform::ProcessEntry& process : client.league) {
      if (process.pid == client.ux_pid) return PidOwnerLeague{process.name};
    }
  }
  if (!client.league_processes) return PidOwnerGone{};
  return PidOwnerUndisclosed{};
}

}  // namespace plexa
