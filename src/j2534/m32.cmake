# 32-bit (-m32) programs for the J2534 host side: the vendor's 32-bit PassThru libraries need a
# 32-bit host, which compiles the standard-library-only parts of j2534 (wire.cpp) itself.
#
# movra_m32_executable(<name> SOURCES ...) builds <name> with -m32 and without the sanitizers
# (ASan and TSan do not run under qemu-i386). MOVRA_M32_OK tells whether the toolchain can do it.
# movra_m32_test(<name> SOURCES ... [LABELS ...]) also registers it with CTest. The test runs the
# binary natively when the kernel takes 32-bit programs, else under qemu-i386, else it is
# skipped with a message. The binary must exit 0 at once when given "--probe".
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_FLAGS -m32)
set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
check_cxx_source_compiles([=[
#include <expected>
#include <string>
#include <vector>
int main() { std::vector<std::string> v{"x"}; std::expected<int, std::string> e = 1;
  return static_cast<int>(v.size()) - *e + static_cast<int>(sizeof(void*)) - 4; }
]=] MOVRA_M32_OK)
cmake_pop_check_state()

function(movra_m32_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  # Replaces the directory-wide options (sanitizers among them) rather than adding to them.
  set_property(TARGET ${name} PROPERTY COMPILE_OPTIONS -m32 ${MOVRA_WARNINGS})
  set_property(TARGET ${name} PROPERTY LINK_OPTIONS -m32)
  set_property(TARGET ${name} PROPERTY POSITION_INDEPENDENT_CODE OFF)
endfunction()

function(movra_m32_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT MOVRA_M32_OK)
    add_test(NAME ${name} COMMAND sh -c "echo 'skipped: the compiler cannot build -m32 programs (g++-multilib)'; exit 77")
  else()
    movra_m32_executable(${name} SOURCES ${ARG_SOURCES})
    add_test(NAME ${name} COMMAND sh -c [=[
if "$1" --probe 2>/dev/null; then exec "$1"; fi
if command -v qemu-i386 >/dev/null 2>&1 && qemu-i386 "$1" --probe; then
  echo "the kernel runs no 32-bit programs: running under qemu-i386"
  exec qemu-i386 "$1"
fi
echo "skipped: the kernel runs no 32-bit programs and qemu-i386 is missing (qemu-user)"
exit 77
]=] sh $<TARGET_FILE:${name}>)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" SKIP_RETURN_CODE 77 TIMEOUT 120)
  if(MOVRA_M32_OK)
    movra_ci_targets("${ARG_LABELS}" ${name})
  endif()
endfunction()
