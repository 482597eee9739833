// The panel operations of a GTK window.
#include <algorithm>
#include <cmath>

#include "gtk_window.hpp"

namespace plexa::fw::gtk {
namespace {

// Dividing as a double keeps the fraction for lround, which rounds halves away from zero: 301
// physical pixels at scale 2 are 150.5 and become 151. A scale below 1 counts as 1, so the
// division never meets zero.
int logical(double physical, int scale) { return static_cast<int>(std::lround(physical / std::max(scale, 1))); }

}  // namespace

void GtkWindowImpl::set_click_through(bool on) {
  // To GTK a null region and an empty one are opposites: null removes the shape and the whole
  // window takes input again, while an empty region leaves no point that does.
  if (!on) {
    gtk_widget_input_shape_combine_region(window_, nullptr);
    return;
  }
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(window_, empty);
  cairo_region_destroy(empty);
}

void GtkWindowImpl::set_zoom(double zoom) { webkit_web_view_set_zoom_level(view_, zoom); }

PhysicalRect GtkWindowImpl::webview_bounds() {
  // An unmapped webview has no size of its own yet.
  if (!gtk_widget_get_mapped(GTK_WIDGET(view_))) return {};
  GtkAllocation allocation{};
  gtk_widget_get_allocation(GTK_WIDGET(view_), &allocation);
  const int scale = gtk_widget_get_scale_factor(window_);
  // Sizes are clamped at zero before the cast, since a negative int would wrap to a huge unsigned
  // value.
  return {allocation.x * scale, allocation.y * scale, static_cast<std::uint32_t>(std::max(0, allocation.width * scale)),
          static_cast<std::uint32_t>(std::max(0, allocation.height * scale))};
}

void GtkWindowImpl::set_webview_bounds(PhysicalRect bounds) {
  const int scale = gtk_widget_get_scale_factor(window_);
  GtkAllocation allocation{logical(bounds.x, scale), logical(bounds.y, scale),
                           std::max(1, logical(bounds.width, scale)), std::max(1, logical(bounds.height, scale))};
  gtk_widget_size_allocate(GTK_WIDGET(view_), &allocation);
}

void GtkWindowImpl::set_physical_bounds(PhysicalRect bounds) {
  const int scale = gtk_widget_get_scale_factor(window_);
  gtk_window_move(GTK_WINDOW(window_), logical(bounds.x, scale), logical(bounds.y, scale));
  // GTK wants a size of at least 1, so a width of 0 is raised to 1.
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, logical(bounds.width, scale)),
                    std::max(1, logical(bounds.height, scale)));
}

void GtkWindowImpl::raise() {
  if (GdkWindow* window = gtk_widget_get_window(window_)) gdk_window_raise(window);
}

}  // namespace plexa::fw::gtk
