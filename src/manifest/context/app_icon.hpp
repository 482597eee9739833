// The program's icon: one PNG per edge length under /icons/app/ among the
// program's built-in files, read into RGBA pixels at the size asked for.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/context.hpp"

namespace plexa {

// The icon edges the program carries.
inline constexpr std::uint32_t app_icon_edges[] = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256};

// The carried edge that serves `edge`: the same, else the smallest larger,
// else the largest.
std::uint32_t app_icon_source_edge(std::uint32_t edge);

// The edge of an icon for a system size metric: the metric, or `fallback`
// when the system gives 0 or less.
std::uint32_t app_icon_edge(int metric, std::uint32_t fallback);

// The icon `edge` pixels square: the carried image of that edge, else the
// smallest larger one (else the largest) scaled to it. Nothing when the
// resources hold no icon or its image cannot be read.
std::optional<fw::Icon> app_icon(const fw::AssetSource& resources, std::uint32_t edge);

}  // namespace plexa
