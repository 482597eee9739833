// The messages between the program and a child webview's process: one JSON
// object each, {"type": ..., fields}, every text bounded.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "framework/internal/view_process.hpp"

namespace plexa::fw {
namespace {

using common::Json;

// The names of WebProxy::Mode's values, in their order.
constexpr std::string_view proxy_mode_names[] = {"desktop", "custom", "refused"};

// `message` with an address as it crosses: cut past the bound.
Json addressed(Json message, const std::string& url) {
  // The cut itself leaves no trace in the message. Where the reader has to know about it,
  // navigating adds the mark.
  message["url"] = view_text_cut(url, view_address_max_bytes);
  return message;
}

// `message` with the address of a navigation, marked when it is cut: it is
// no address to open then.
Json navigating(Json message, const Navigation& navigation) {
  message = addressed(std::move(message), navigation.url);
  // The mark is set for an address that arrived already cut as well as for one cut here. It is
  // left out otherwise, and flag reads a missing one as false.
  if (navigation.cut || navigation.url.size() > view_address_max_bytes) message["cut"] = true;
  return message;
}

// `message` with a query's answer, or why there is none.
template <class T>
Json answered(Json message, std::string_view key, const std::expected<T, std::string>& answer) {
  // Writes either `key` or "error" and never both, which is what answer insists on when reading.
  // Only the error is cut to a bound. A value goes in whole and counts towards the limit in
  // written.
  if (answer) {
    message[key] = *answer;
  } else {
    message["error"] = view_text_cut(answer.error(), view_text_max_bytes);
  }
  return message;
}

// A message over the limit becomes an empty string, because JSON cut in the middle could not be
// parsed. Callers of view_message have to take an empty result as nothing to send.
std::string written(const Json& message) {
  std::string text = common::json_write(message);
  return text.size() <= view_message_max_bytes ? text : std::string();
}

// The proxy's fields at the message's top level (its messages nest no
// deeper than an array of texts); why a setting was refused stays here.
void add_proxy(Json& message, const WebProxy& proxy) {
  // The enum's value is the index into the table, so a new mode needs its name at the same
  // position. proxy_of turns the index back into the mode.
  message["proxy_mode"] = proxy_mode_names[static_cast<std::size_t>(proxy.mode)];
  message["proxy"] = proxy.default_uri;
  Json schemes = Json::array();
  // Pairs are laid out flat: http with A and https with B become ["http", A, "https", B]. An array
  // of pairs would be a third level of nesting, and object_of accepts only two.
  for (const auto& [scheme, uri] : proxy.scheme_uris) {
    schemes.push_back(scheme);
    schemes.push_back(uri);
  }
  message["proxy_schemes"] = std::move(schemes);
  message["proxy_direct"] = proxy.ignore_hosts;
}

// Has one overload for each kind of command. std::visit does not compile if an alternative lacks
// one. The type names and keys must stay the same as those parse_view_command looks up.
struct CommandWriter {
  Json operator()(const ViewStart& start) const {
    // These texts are not cut, since half a script or path would mean something else. If one is
    // over its bound, start_of refuses the message, and if the whole is too long, written returns
    // nothing.
    Json message = {{"type", "start"},
                    {"url", start.url},
                    {"socket", start.socket_window},
                    {"width", start.size.width},
                    {"height", start.size.height},
                    {"background", {start.background_color.r, start.background_color.g, start.background_color.b,
                                    start.background_color.a}},
                    {"script", start.initialization_script},
                    {"data", start.data_dir},
                    {"documents", start.top_frame_documents},
                    {"visible", start.visible}};
    add_proxy(message, start.proxy);
    // Left out when there is none, which is why start_of reads it as an optional text.
    if (start.test_root_pem) message["root"] = *start.test_root_pem;
    return message;
  }
  // The address goes out whole: one past view_address_max_bytes is refused by the reader and not
  // opened in part.
  Json operator()(const ViewNavigate& navigate) const { return {{"type", "navigate"}, {"url", navigate.url}}; }
  Json operator()(const ViewShow& show) const { return {{"type", "show"}, {"visible", show.visible}}; }
  // The id comes back in the "evaluated" event, so an answer can be matched to its question.
  Json operator()(const ViewEval& eval) const {
    return {{"type", "eval"}, {"id", eval.id}, {"script", eval.script}, {"max", eval.max_length}};
  }
  Json operator()(const ViewProcessIdAsked& asked) const { return {{"type", "pid"}, {"id", asked.id}}; }
};

// The counterpart of CommandWriter for the other direction, read by parse_view_event. Addresses
// and error texts are cut to the same bounds the reader enforces, so a long one is shortened and
// does not cost the whole event. "pid" names a question among the commands and an answer among the
// events, which works because each direction has its own parser.
struct EventWriter {
  Json operator()(const ViewLoad& load) const {
    return addressed({{"type", "load"}, {"phase", load.load.phase == PageLoad::Phase::started ? "started" : "finished"}},
                     load.load.url);
  }
  Json operator()(const ViewAddress& address) const { return addressed({{"type", "address"}}, address.url); }
  Json operator()(const ViewLoadFailed& failed) const {
    return addressed({{"type", "failed"}, {"error", view_text_cut(failed.error, view_text_max_bytes)}}, failed.url);
  }
  // Only this event carries the gesture, and navigation demands it for this type alone.
  Json operator()(const ViewRefused& refused) const {
    return navigating({{"type", "refused"}, {"gesture", refused.navigation.user_gesture}}, refused.navigation);
  }
  Json operator()(const ViewNewWindow& window) const { return navigating({{"type", "window"}}, window.navigation); }
  // A script's result is not shortened. One that takes the message past view_message_max_bytes
  // makes view_message return an empty string.
  Json operator()(const ViewEvalDone& done) const {
    return answered({{"type", "evaluated"}, {"id", done.id}}, "text", done.result);
  }
  Json operator()(const ViewProcessIdDone& done) const {
    return answered({{"type", "pid"}, {"id", done.id}}, "pid", done.pid);
  }
  Json operator()(const ViewEnding& ending) const {
    return {{"type", "ending"}, {"why", view_text_cut(ending.why, view_text_max_bytes)}};
  }
};

// ---- reading ------------------------------------------------------------

std::expected<std::string, std::string> text(const Json& message, std::string_view key, std::size_t max_bytes) {
  auto value = common::json_get_string(message, key);
  if (!value) return std::unexpected(value.error());
  // The bound counts the bytes of the decoded text, not its characters or its escaped form in the
  // JSON.
  if (value->size() > max_bytes) return std::unexpected(fmt::format("`{}` is longer than {} bytes", key, max_bytes));
  return value;
}

// A missing key means false, matching a writer that leaves the mark out. A key that holds
// something other than a boolean is still an error.
std::expected<bool, std::string> flag(const Json& message, std::string_view key) {
  if (!message.contains(key)) return false;
  return common::json_get_bool(message, key);
}

// Read as 64 bits and then checked, so 4294967296 is refused and does not wrap to 0.
std::expected<std::uint32_t, std::string> u32(const Json& message, std::string_view key) {
  auto value = common::json_get_u64(message, key);
  if (!value) return std::unexpected(value.error());
  if (*value > UINT32_MAX) return std::unexpected(fmt::format("invalid value for `{}`: out of range", key));
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::string, std::string> address(const Json& message) {
  return text(message, "url", view_address_max_bytes);
}

// The "cut" mark may be missing, but with `with_gesture` the gesture has to be there.
std::expected<Navigation, std::string> navigation(const Json& message, bool with_gesture) {
  Navigation out;
  auto url = address(message);
  if (!url) return std::unexpected(url.error());
  out.url = std::move(*url);
  auto cut = flag(message, "cut");
  if (!cut) return std::unexpected(cut.error());
  out.cut = *cut;
  if (with_gesture) {
    auto gesture = common::json_get_bool(message, "gesture");
    if (!gesture) return std::unexpected(gesture.error());
    out.user_gesture = *gesture;
  }
  return out;
}

// A text answer or an error answer: exactly one of the two.
template <class T, class Read>
std::expected<std::expected<T, std::string>, std::string> answer(const Json& message, std::string_view key, Read read) {
  const bool has_value = message.contains(key), has_error = message.contains("error");
  // Equal flags mean both keys or neither, and either case makes the message malformed.
  if (has_value == has_error) return std::unexpected(fmt::format("either `{}` or `error`", key));
  if (has_error) {
    auto error = text(message, "error", view_text_max_bytes);
    if (!error) return std::unexpected(error.error());
    // There are two layers: the outer result says whether the message could be read, the inner one
    // is the answer it carries. A reported error is therefore an outer success holding an inner
    // failure.
    return std::expected<T, std::string>(std::unexpected(std::move(*error)));
  }
  // `read` brings the type and the bound of the value, so text answers and numbers can share this
  // function.
  auto value = read(message, key);
  if (!value) return std::unexpected(value.error());
  return std::expected<T, std::string>(std::move(*value));
}

// Does the steps common to both parsers. The length is checked before the parser sees the text,
// and the depth of 2 allows the object and arrays directly inside it. `type` is set only on
// success.
std::expected<Json, std::string> object_of(std::string_view message, std::string& type) {
  if (message.size() > view_message_max_bytes) return std::unexpected(std::string("the message is too long"));
  auto parsed = common::json_parse_strict(message, {.max_depth = 2});
  if (!parsed) return std::unexpected(parsed.error());
  auto kind = common::json_get_string(*parsed, "type");
  if (!kind) return std::unexpected(kind.error());
  type = std::move(*kind);
  return parsed;
}

// The texts of the array at `key`, each at most `max_bytes`.
std::expected<std::vector<std::string>, std::string> texts(const Json& message, std::string_view key,
                                                           std::size_t max_bytes) {
  auto array = common::json_get_array(message, key);
  if (!array) return std::unexpected(array.error());
  std::vector<std::string> out;
  for (const Json& item : array->get()) {
    // The type is tested first because get_ref throws on anything but a string. One unfit item
    // refuses the whole array.
    if (!item.is_string() || item.get_ref<const std::string&>().size() > max_bytes) {
      return std::unexpected(fmt::format("`{}` holds something other than texts of at most {} bytes", key, max_bytes));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Undoes add_proxy. The four fields are read first and the first error in this order is returned,
// so the code after the loop can use them without further tests.
std::expected<WebProxy, std::string> proxy_of(const Json& message) {
  auto mode = text(message, "proxy_mode", view_text_max_bytes);
  auto uri = text(message, "proxy", view_text_max_bytes);
  auto schemes = texts(message, "proxy_schemes", view_text_max_bytes);
  auto direct = texts(message, "proxy_direct", view_text_max_bytes);
  for (const auto* error : {mode ? nullptr : &mode.error(), uri ? nullptr : &uri.error(),
                            schemes ? nullptr : &schemes.error(), direct ? nullptr : &direct.error()}) {
    if (error) return std::unexpected(*error);
  }
  // The position of the name is the mode's value: "custom" is found at 1 and becomes the mode
  // numbered 1. An unknown name is refused before the cast.
  const auto named = std::ranges::find(proxy_mode_names, *mode);
  if (named == std::end(proxy_mode_names)) return std::unexpected(fmt::format("no proxy mode `{}`", *mode));
  // The loop below reads i and i + 1, so an odd count would take it past the end of the array.
  if (schemes->size() % 2 != 0) return std::unexpected(std::string("`proxy_schemes` is not pairs of texts"));
  WebProxy proxy;
  proxy.mode = static_cast<WebProxy::Mode>(named - std::begin(proxy_mode_names));
  proxy.default_uri = std::move(*uri);
  // ["http", A, "https", B] is taken up two at a time, as (http, A) and (https, B), in the order
  // they were sent.
  for (std::size_t i = 0; i < schemes->size(); i += 2) {
    proxy.scheme_uris.emplace_back(std::move((*schemes)[i]), std::move((*schemes)[i + 1]));
  }
  proxy.ignore_hosts = std::move(*direct);
  return proxy;
}

// Reads the whole set of fields before looking at errors, and fills `start` only when they are all
// good. A field added here also belongs in the list of errors, as the assignments at the end
// dereference without a check.
std::expected<ViewStart, std::string> start_of(const Json& message) {
  ViewStart start;
  auto url = text(message, "url", view_address_max_bytes);
  auto socket = common::json_get_u64(message, "socket");
  auto width = u32(message, "width");
  auto height = u32(message, "height");
  // Script, data and documents have no smaller bound of their own. They share the limit of the
  // whole message, which object_of has already applied.
  auto script = text(message, "script", view_message_max_bytes);
  auto data = text(message, "data", view_message_max_bytes);
  auto documents = text(message, "documents", view_message_max_bytes);
  auto visible = common::json_get_bool(message, "visible");
  auto proxy = proxy_of(message);
  auto root = common::json_get_optional_string(message, "root");
  auto background = common::json_get_array(message, "background");
  // A null pointer stands for a field that was read. The first one that is not null decides the
  // text, so when several are wrong only the earliest in this list is reported.
  for (const auto* error : {url ? nullptr : &url.error(), socket ? nullptr : &socket.error(),
                            width ? nullptr : &width.error(), height ? nullptr : &height.error(),
                            script ? nullptr : &script.error(), data ? nullptr : &data.error(),
                            documents ? nullptr : &documents.error(), visible ? nullptr : &visible.error(),
                            proxy ? nullptr : &proxy.error(), root ? nullptr : &root.error(),
                            background ? nullptr : &background.error()}) {
    if (error) return std::unexpected(*error);
  }
  const Json& rgba = background->get();
  // The count is checked before the items are indexed. The order is red, green, blue, alpha, as
  // CommandWriter writes them.
  if (rgba.size() != 4) return std::unexpected(std::string("`background` is not four numbers"));
  std::uint8_t channels[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    // Negative numbers and fractions are not unsigned and fail here, and with the limit of 255 the
    // cast to one byte loses nothing.
    if (!rgba[i].is_number_unsigned() || rgba[i].get<std::uint64_t>() > 255) {
      return std::unexpected(std::string("`background` is not four numbers from 0 to 255"));
    }
    channels[i] = static_cast<std::uint8_t>(rgba[i].get<std::uint64_t>());
  }
  start.url = std::move(*url);
  start.socket_window = *socket;
  start.size = {*width, *height};
  start.background_color = {channels[0], channels[1], channels[2], channels[3]};
  start.initialization_script = std::move(*script);
  start.data_dir = std::move(*data);
  start.top_frame_documents = std::move(*documents);
  start.visible = *visible;
  start.proxy = std::move(*proxy);
  start.test_root_pem = std::move(*root);
  return start;
}

}  // namespace

// Shortens a text without splitting a UTF-8 character, so the result may be a few bytes under the
// limit. For "aé", the bytes 61 C3 A9, and a limit of 2, the byte at 2 is a continuation byte. The
// end moves back to 1 and "a" is left.
std::string view_text_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The text is longer than `max_bytes` here, so text[end] is a valid position.
  std::size_t end = max_bytes;
  // Back to the first byte of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The visitor picks the overload for the command held. An empty string means the message was over
// the limit.
std::string view_message(const ViewCommand& command) { return written(std::visit(CommandWriter{}, command)); }
std::string view_message(const ViewEvent& event) { return written(std::visit(EventWriter{}, event)); }

// The inverse of view_message for commands: object_of checks the outer form, then the type decides
// which fields are read. Keys a type does not use are not looked at, and a missing or wrong one
// refuses the message.
std::expected<ViewCommand, std::string> parse_view_command(std::string_view message) {
  std::string type;
  auto object = object_of(message, type);
  if (!object) return std::unexpected(object.error());
  const Json& m = *object;
  // `start` is a result of another type than the one returned, so error and value are passed on
  // separately.
  if (type == "start") {
    auto start = start_of(m);
    if (!start) return std::unexpected(start.error());
    return *start;
  }
  if (type == "navigate") {
    auto url = text(m, "url", view_address_max_bytes);
    if (!url) return std::unexpected(url.error());
    return ViewNavigate{std::move(*url)};
  }
  if (type == "show") {
    auto visible = common::json_get_bool(m, "visible");
    if (!visible) return std::unexpected(visible.error());
    return ViewShow{*visible};
  }
  if (type == "eval") {
    auto id = common::json_get_u64(m, "id");
    auto script = text(m, "script", view_message_max_bytes);
    auto max = common::json_get_u64(m, "max");
    // The three are read first and tested in this order, so a bad id is reported before a bad
    // script. None is used before the tests are over.
    if (!id) return std::unexpected(id.error());
    if (!script) return std::unexpected(script.error());
    if (!max) return std::unexpected(max.error());
    return ViewEval{*id, std::move(*script), *max};
  }
  if (type == "pid") {
    auto id = common::json_get_u64(m, "id");
    if (!id) return std::unexpected(id.error());
    return ViewProcessIdAsked{*id};
  }
  // The type comes from the other process and may be long, so at most 40 bytes of it go into the
  // error text.
  return std::unexpected(fmt::format("no message of type `{}`", view_text_cut(type, 40)));
}

// The inverse of view_message for events, built like parse_view_command but with its own set of
// types. Here "pid" carries an answer.
std::expected<ViewEvent, std::string> parse_view_event(std::string_view message) {
  std::string type;
  auto object = object_of(message, type);
  if (!object) return std::unexpected(object.error());
  const Json& m = *object;
  if (type == "load") {
    auto phase = common::json_get_string(m, "phase");
    if (!phase) return std::unexpected(phase.error());
    // Both words are checked here, so the choice below can treat anything but "started" as
    // finished.
    if (*phase != "started" && *phase != "finished") return std::unexpected(std::string("no such `phase`"));
    auto url = address(m);
    if (!url) return std::unexpected(url.error());
    return ViewLoad{{*phase == "started" ? PageLoad::Phase::started : PageLoad::Phase::finished, std::move(*url)}};
  }
  if (type == "address") {
    auto url = address(m);
    if (!url) return std::unexpected(url.error());
    return ViewAddress{std::move(*url)};
  }
  if (type == "failed") {
    auto url = address(m);
    auto error = text(m, "error", view_text_max_bytes);
    if (!url) return std::unexpected(url.error());
    if (!error) return std::unexpected(error.error());
    return ViewLoadFailed{std::move(*url), std::move(*error)};
  }
  // The two types differ only in the gesture, so they are read together and parted afterwards.
  if (type == "refused" || type == "window") {
    auto address = navigation(m, type == "refused");
    if (!address) return std::unexpected(address.error());
    if (type == "refused") return ViewRefused{std::move(*address)};
    return ViewNewWindow{std::move(*address)};
  }
  if (type == "evaluated") {
    auto id = common::json_get_u64(m, "id");
    if (!id) return std::unexpected(id.error());
    // answer calls its reader with a message and a key, and text also needs a bound, so the lambda
    // supplies it. Below, u32 fits as it is.
    auto result = answer<std::string>(m, "text", [](const Json& j, std::string_view key) {
      return text(j, key, view_message_max_bytes);
    });
    if (!result) return std::unexpected(result.error());
    // A script that failed still gives a valid event: its error travels inside `result`. Only a
    // malformed message ends as an error of this function.
    return ViewEvalDone{*id, std::move(*result)};
  }
  if (type == "pid") {
    auto id = common::json_get_u64(m, "id");
    if (!id) return std::unexpected(id.error());
    auto pid = answer<std::uint32_t>(m, "pid", u32);
    if (!pid) return std::unexpected(pid.error());
    return ViewProcessIdDone{*id, std::move(*pid)};
  }
  if (type == "ending") {
    // The bound is the one EventWriter cuts the reason to, so a long reason arrives shortened and
    // is not refused.
    auto why = text(m, "why", view_text_max_bytes);
    if (!why) return std::unexpected(why.error());
    return ViewEnding{std::move(*why)};
  }
  return std::unexpected(fmt::format("no message of type `{}`", view_text_cut(type, 40)));
}

}  // namespace plexa::fw
