// The main page's panel options on any bytes: the bounds of a new panel and
// the layout of a shown one are decoded as the commands decode them, and
// whatever the numbers, the window gets whole pixels in range with a size of
// at least one, and the stored entry keeps its rules.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "call_args_input.hpp"
#include "manifest/commands/args.hpp"
#include "ingame/overlay/panels.hpp"
#include "ingame/overlay/placement.hpp"

namespace {

using namespace plexa::commands;

// std::abort rather than assert, so a broken rule stops the run even in a build with NDEBUG.
void require(bool holds) {
  if (!holds) std::abort();
}

// The finite check comes first because infinity equals its own truncation. Both int32 limits are
// exact as doubles: 2147483647.0 passes, 2147483648.0 is out of range, and 2.5 fails because it
// truncates to 2.
bool whole_in_int32(double value) {
  return std::isfinite(value) && value == std::trunc(value) && value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

void check_open(const CallArgs& args) {
  // A refused argument is a valid outcome and ends this check without a failure; only what decodes
  // has rules to keep.
  const auto bounds = decode_arg(args, "overlay_open", "bounds", argtype::rect{});
  if (!bounds) return;
  const auto settings = plexa::overlay_panel_settings("build", "/overlay/main", *bounds);
  // Both are optional, and require does not return on false, so this line has to stay ahead of the
  // dereferences below.
  require(settings.position && settings.inner_size);
  require(whole_in_int32(settings.position->x) && whole_in_int32(settings.position->y));
  require(whole_in_int32(settings.inner_size->width) && settings.inner_size->width >= 1);
  require(whole_in_int32(settings.inner_size->height) && settings.inner_size->height >= 1);
}

// Decodes the fields of one apply call, builds the request from them and checks the resulting
// plan. The plan's entry is checked on each run that gets that far, its move only when there is
// one.
void check_apply(const CallArgs& args) {
  plexa::ApplyRequest request;
  const auto visible = decode_arg(args, "overlay_apply", "visible", argtype::boolean_opt{});
  const auto grab_width = decode_arg(args, "overlay_apply", "grabWidth", argtype::number_opt{});
  const auto grab_height = decode_arg(args, "overlay_apply", "grabHeight", argtype::number_opt{});
  const auto zoom = decode_arg(args, "overlay_apply", "zoom", argtype::number_opt{});
  const auto bounds = decode_arg(args, "overlay_apply", "bounds", argtype::rect_opt{});
  const auto plate = decode_arg(args, "overlay_apply", "plate", argtype::rect_opt{});
  const auto scale = decode_arg(args, "overlay_apply", "scale", argtype::number_opt{});
  // These test whether decoding succeeded, not the values: a visible that decoded to false goes
  // on. The inner optional, for a field without a value, is still there afterwards and is passed
  // on or given a default.
  if (!visible || !grab_width || !grab_height || !zoom || !bounds || !plate || !scale) return;
  request.visible = visible->value_or(false);
  request.grab_width = *grab_width;
  request.grab_height = *grab_height;
  request.zoom = *zoom;
  request.bounds = *bounds;
  request.plate = *plate;
  const double window_scale = scale->value_or(1.0);
  // NaN compares false with <= 0, so it needs the finite check to be stopped here.
  if (!std::isfinite(window_scale) || window_scale <= 0) return;  // never handed on by the window
  const plexa::ApplyPlan plan = plexa::overlay_apply_plan(request, std::nullopt, false, window_scale);
  // A NaN zoom fails both comparisons, so this line covers it without a finite check.
  require(plan.entry.zoom >= 0.5 && plan.entry.zoom <= 2.0);
  require(std::isfinite(plan.entry.grab_height) && plan.entry.grab_height >= 0);
  if (plan.entry.plate) {
    require(std::isfinite(plan.entry.plate->x) && std::isfinite(plan.entry.plate->y));
    require(plan.entry.plate->width > 0 && plan.entry.plate->height > 0);
  }
  if (plan.move) {
    require(plan.move->width >= 1 && plan.move->height >= 1);
    // With the limit cast to unsigned, 2147483647 passes and 2147483648 aborts, so a size that
    // went negative and wrapped round is caught too.
    require(plan.move->width <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()));
    require(plan.move->height <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both checks read the same arguments under their own command names, and a refusal in the first
  // does not keep the second from running.
  plexa::fuzz::with_call_args(data, size, [](const CallArgs& args) {
    check_open(args);
    check_apply(args);
  });
  return 0;
}
