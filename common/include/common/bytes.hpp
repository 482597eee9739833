#pragma once

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace plexa::common {

using Bytes = std::vector<std::uint8_t>;

// A read-only view of raw bytes. Built implicitly from text (std::string,
// std::string_view, string literals without their terminator) and from any
// contiguous container of one-byte elements (std::vector<uint8_t>,
// std::array<uint8_t, N>, std::span<const uint8_t>, ...). C arrays are left
// out on purpose: a char array would otherwise bring its terminating NUL.
class ByteView {
 public:
  constexpr ByteView() noexcept = default;
  template <class Text>
  requires std::is_convertible_v<const Text&, std::string_view> ByteView(const Text& text)
  noexcept  // NOLINT(google-explicit-constructor)
      : ByteView(std::string_view(text)) {}
  constexpr ByteView(const std::uint8_t* data, std::size_t size) noexcept
      : data_(data != nullptr ? data : &empty_), size_(size) {}
  ByteView(std::string_view text) noexcept  // NOLINT(google-explicit-constructor)
      : ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}

  template <std::ranges::contiguous_range R>
  requires(std::ranges::sized_range<R> && !std::is_array_v<std::remove_cvref_t<R>> &&
           !std::is_convertible_v<const R&, std::string_view> && sizeof(std::ranges::range_value_t<R>) == 1 &&
           std::is_trivially_copyable_v<std::ranges::range_value_t<R>>) ByteView(const R& range)
  noexcept  // NOLINT(google-explicit-constructor)
      : ByteView(reinterpret_cast<const std::uint8_t*>(std::ranges::data(range)), std::ranges::size(range)) {}

  // Never null, even for an empty view, so C libraries can take it as is.
  [[nodiscard]] constexpr const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
  [[nodiscard]] constexpr bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] constexpr std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

 private:
  static constexpr std::uint8_t empty_ = 0;
  const std::uint8_t* data_ = &empty_;
  std::size_t size_ = 0;
};

}  // namespace plexa::common
