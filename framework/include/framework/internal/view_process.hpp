// A child webview's own process: the same program started in an internal
// mode, showing the view's page in a window embedded in the parent window
// (X11 embedding). The program and that process talk over one socket of
// datagrams, one message each, every message bounded in bytes; what the
// page makes of its addresses, titles or states never reaches the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/child_webview.hpp"

namespace plexa::fw {

// argv[1] of the program in that mode; its channel is descriptor 3.
inline constexpr std::string_view view_process_switch = "--child-webview-process";
inline constexpr int view_process_channel = 3;

// The longest message either way.
inline constexpr std::size_t view_message_max_bytes = 64 * 1024;
// The most of an address that crosses (a longer one crosses cut, and says
// so); the process ends itself when its page's own address grows past it.
inline constexpr std::size_t view_address_max_bytes = child_webview_address_max_bytes;
// The most of any other text of the process (an error, why it ends).
inline constexpr std::size_t view_text_max_bytes = 1024;

// ---- the program to the process ---------------------------------------------

// The first message: the view's settings.
struct ViewStart {
  std::string url;
  // The X window the view's window embeds into.
  std::uint64_t socket_window = 0;
  PhysicalSize size;
  Color background_color;
  std::string initialization_script;
  std::string data_dir;  // empty: in memory only
  WebProxy proxy;
  std::optional<std::string> test_root_pem;
  std::string top_frame_documents;
  bool visible = true;
};
struct ViewNavigate {
  std::string url;
};
struct ViewShow {
  bool visible = true;
};
struct ViewEval {
  std::uint64_t id = 0;
  std::string script;
  std::uint64_t max_length = 0;
};
struct ViewProcessIdAsked {
  std::uint64_t id = 0;
};
using ViewCommand = std::variant<ViewStart, ViewNavigate, ViewShow, ViewEval, ViewProcessIdAsked>;

// ---- the process to the program ---------------------------------------------

struct ViewLoad {
  PageLoad load;
};
// What the view's address is now (an address past the bound ends the
// process instead).
struct ViewAddress {
  std::string url;
};
struct ViewLoadFailed {
  std::string url;
  std::string error;
};
// A top-frame navigation the view refused.
struct ViewRefused {
  Navigation navigation;
};
struct ViewNewWindow {
  Navigation navigation;
};
struct ViewEvalDone {
  std::uint64_t id = 0;
  std::expected<std::string, std::string> result;
};
struct ViewProcessIdDone {
  std::uint64_t id = 0;
  std::expected<std::uint32_t, std::string> pid;
};
// The process is about to end by itself, and why.
struct ViewEnding {
  std::string why;
};
using ViewEvent = std::variant<ViewLoad, ViewAddress, ViewLoadFailed, ViewRefused, ViewNewWindow, ViewEvalDone,
                               ViewProcessIdDone, ViewEnding>;

// One message as it goes (JSON text). An address goes cut to
// view_address_max_bytes and marked so, other texts to view_text_max_bytes;
// a message past view_message_max_bytes in all comes out empty (not sent).
std::string view_message(const ViewCommand& command);
std::string view_message(const ViewEvent& event);

// Reads one message; anything not made as above is refused with why.
std::expected<ViewCommand, std::string> parse_view_command(std::string_view message);
std::expected<ViewEvent, std::string> parse_view_event(std::string_view message);

// `text` cut to at most `max_bytes` bytes on a character boundary.
std::string view_text_cut(std::string_view text, std::size_t max_bytes);

}  // namespace plexa::fw
