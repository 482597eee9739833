# The fuzzing build (preset "fuzz"): every library compiled with libFuzzer's
# coverage hooks and AddressSanitizer, and the targets of tests/fuzz linked
# with libFuzzer's driver. Needs clang; the preset names Debian's clang-16.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzzing build needs clang (libFuzzer); configure it with the \"fuzz\" preset")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
add_link_options(-fsanitize=address)

# The code base uses std::expected. libstdc++ 12 declares it only when
# __cpp_concepts >= 202002L, the value that announces conditionally trivial
# special member functions (several destructors and copy constructors told
# apart by requires-clauses), which <expected> is built on. Clang implements
# them from version 16 on but keeps announcing 201907L, because the feature
# macro also covers smaller parts of C++20 concepts it finished later. The
# header needs only the conditionally trivial members, so the value is raised
# here, and the check below proves on this compiler that <expected> then
# behaves as the standard requires (clang 14 and 15 fail it: they delete the
# destructor of every std::expected that holds a std::string).
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L")
check_cxx_source_compiles([[
  #include <expected>
  #include <string>
  #include <type_traits>
  static_assert(std::is_trivially_destructible_v<std::expected<int, int>>);
  static_assert(!std::is_trivially_destructible_v<std::expected<std::string, int>>);
  static_assert(std::is_trivially_copy_constructible_v<std::expected<int, int>>);
  static_assert(!std::is_trivially_copy_constructible_v<std::expected<std::string, int>>);
  int main() {
    std::expected<std::string, int> value{"abc"};
    auto copy = value;
    std::expected<int, std::string> error{std::unexpect, "x"};
    return static_cast<int>(copy->size() + error.error().size()) - 4;
  }
]] PLEXA_CLANG_EXPECTED_WORKS)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT PLEXA_CLANG_EXPECTED_WORKS)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot compile libstdc++'s <expected>; the fuzzing build needs clang 16 or later")
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L>")
