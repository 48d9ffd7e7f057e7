# libFuzzer harnesses: clang only, every library instrumented for coverage and
# built with AddressSanitizer and UndefinedBehaviorSanitizer. Configure in its
# own build directory:
#   CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQUARROW_FUZZ=ON
# scripts/fuzz.sh does this and runs the harnesses.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUARROW_FUZZ needs clang (libFuzzer); configure with CXX=clang++-14")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
# clang mangles some of fmt's internal signatures unlike the g++ that built
# libfmt.so, so the fuzz build compiles fmt from its headers.
add_compile_definitions(FMT_HEADER_ONLY)

# clang 14 reports __cpp_concepts 201907, so libstdc++ 12 hides std::expected,
# and it cannot pick among the constrained defaulted special members the
# header declares. The fuzz build gets a copy of that header with only the
# user-written special members kept (never trivially copyable or destructible,
# which none of this code relies on).
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles([=[
#include <expected>
#include <string>
int main() { std::expected<std::string, std::string> e("x"); auto c = e; return c->size() == 1 ? 0 : 1; }
]=] QUARROW_HAVE_EXPECTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT QUARROW_HAVE_EXPECTED)
  find_file(QUARROW_STD_EXPECTED expected
    PATHS /usr/include/c++/12 /usr/include/c++/13 NO_DEFAULT_PATH REQUIRED)
  file(READ ${QUARROW_STD_EXPECTED} text)
  string(REPLACE "__cpp_concepts >= 202002L" "1" text "${text}")
  # the defaulted copy, move and destructor declarations
  string(REGEX REPLACE "\n[ \t]*expected\\(const expected&\\) = default;" "" text "${text}")
  string(REGEX REPLACE "\n[ \t]*expected\\(expected&&\\) = default;" "" text "${text}")
  string(REGEX REPLACE "\n[ \t]*constexpr ~expected\\(\\) = default;" "" text "${text}")
  # the constraints that made the user-written ones the non-trivial case only
  string(REGEX REPLACE "&&[ \t\n]*\\(!is_trivially_(copy|move)_constructible_v<_Tp>[ \t\n]*\\|\\|[ \t\n]*!is_trivially_(copy|move)_constructible_v<_Er>\\)" "" text "${text}")
  string(REGEX REPLACE "&&[ \t\n]*\\(!is_trivially_(copy|move)_constructible_v<_Er>\\)" "" text "${text}")
  string(REGEX REPLACE "requires \\(!is_trivially_destructible_v<_Tp>\\)[ \t\n]*\\|\\|[ \t\n]*\\(!is_trivially_destructible_v<_Er>\\)" "" text "${text}")
  string(REGEX REPLACE "requires \\(!is_trivially_destructible_v<_Er>\\)" "" text "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/compat/expected "${text}")
  include_directories(BEFORE SYSTEM ${CMAKE_BINARY_DIR}/compat)
  message(STATUS "std::expected: using the patched copy in ${CMAKE_BINARY_DIR}/compat")
endif()
