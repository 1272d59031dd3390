# Project-wide helpers: one static library per package, tests beside the code.

# The warnings of the project's own code, as errors (a dropped core::Result among them). The
# sanitizer builds compile the same sources, already held to this by the plain build, and keep
# them as warnings: instrumented code is where GCC's flow-based warnings misfire.
set(MOVRA_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(NOT MOVRA_SANITIZE)
  list(APPEND MOVRA_WARNINGS -Werror)
endif()
# GCC 12 at -O3 inlines libstdc++'s string, vector and shared_ptr code and then misreads it:
# a string append reported as a copy overlapping itself ("accessing 9223372036854775809 or more
# bytes ... may overlap", -Wrestrict), a string member of a table of test cases as
# "may be used uninitialized", a copy out of a vector it has just filled as reading or writing
# past its end (-Wstringop-overread, -Wstringop-overflow; the last also on a test's
# `tampered.back() ^= 1` of a vector it has just filled). All are false positives of that
# release's flow analysis in libstdc++'s inlined code; they stay warnings there, not errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND
   CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  list(APPEND MOVRA_WARNINGS -Wno-error=restrict -Wno-error=maybe-uninitialized
       -Wno-error=stringop-overread -Wno-error=stringop-overflow)
endif()

if(MOVRA_SANITIZE)
  add_compile_options(-fsanitize=${MOVRA_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${MOVRA_SANITIZE})
  if(MOVRA_SANITIZE MATCHES "undefined")
    # Without the dynamic-type check: its runtime reads an object's type information through a
    # pipe, so in a process that has run out of descriptors it reports a type fault that is not
    # there, and the relay's tests run it out of descriptors on purpose.
    add_compile_options(-fno-sanitize-recover=undefined -fno-sanitize=vptr)
  endif()
endif()

# ---- Linking and precompiled headers ----------------------------------------------------------
# mold links the test binaries several times faster than the default linker, and a fresh clone
# links every one of them even when the compiler cache holds all its objects.
find_program(MOVRA_MOLD mold)
if(MOVRA_MOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold MOVRA_LINKER_MOLD)
  if(MOVRA_LINKER_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# The standard and third-party headers most sources include are parsed once per build instead of
# once per source: libraries share one precompiled header and test and benchmark binaries another
# (with GoogleTest and gRPC). A precompiled header is only used under the macros it was made with,
# so the few that those headers test are defined for every source alike (NOMINMAX, which abseil's
# flags add to some targets only; _REENTRANT, which GTK's -pthread adds; GoogleTest's and fmt's).
# Sources still include what they use: a build with MOVRA_PCH=OFF must compile too.
option(MOVRA_PCH "Precompile the common standard and third-party headers" ON)
if(MOVRA_PCH)
  add_compile_definitions(NOMINMAX GTEST_HAS_PTHREAD=1 FMT_SHARED _REENTRANT)
  # GCC 12 inlines libstdc++'s string copies differently once their headers come precompiled, and
  # its bounds analysis then reports some of them as reaching past a string it has just built
  # ("forming offset [32, 37] is out of the bounds [0, 32]"): the false positive of that release
  # that -O3 also shows. It stays a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND MOVRA_WARNINGS -Wno-error=array-bounds)
  endif()
endif()
set(MOVRA_PCH_LIB_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector> <fmt/format.h> <nlohmann/json.hpp>)
set(MOVRA_PCH_TEST_HEADERS ${MOVRA_PCH_LIB_HEADERS} <future> <gtest/gtest.h> <gmock/gmock.h>
  <grpcpp/grpcpp.h>)

# movra_use_pch(<target> lib|test): the target's C++ sources use that shared precompiled header.
function(movra_use_pch target kind)
  if(NOT MOVRA_PCH)
    return()
  endif()
  if(NOT TARGET movra_pch_lib)
    set(dir ${CMAKE_BINARY_DIR}/pch)
    file(WRITE ${dir}/lib.cpp "// The precompiled header's own source: nothing of its own.\n")
    file(WRITE ${dir}/test.cpp "int main() { return 0; }\n")
    add_library(movra_pch_lib STATIC ${dir}/lib.cpp)
    target_precompile_headers(movra_pch_lib PRIVATE ${MOVRA_PCH_LIB_HEADERS})
    add_executable(movra_pch_test ${dir}/test.cpp)
    target_precompile_headers(movra_pch_test PRIVATE ${MOVRA_PCH_TEST_HEADERS})
    set_target_properties(movra_pch_lib movra_pch_test PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_precompile_headers(${target} REUSE_FROM movra_pch_${kind})
endfunction()

# ---- Fuzzing (MOVRA_FUZZ=ON) ----------------------------------------------------------------------
# A fuzzer that reaches a parser through one of our libraries sees only what is instrumented: so in
# a fuzzing build every package is compiled with libFuzzer's coverage hooks and ASan+UBSan, not
# only the fuzzers' own sources. Executables link the sanitizer runtimes (the fuzzers add libFuzzer
# in movra_fuzzer); the coverage hooks need no runtime of their own.
if(MOVRA_FUZZ)
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link,address,undefined;-fno-omit-frame-pointer>")
  add_link_options(
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-fsanitize=address,undefined>")
endif()
# ---- end fuzzing ---------------------------------------------------------------------------------

# movra_library(<pkg> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# Creates target movra_<pkg>; headers are included as "<pkg>/<file>.h" from src/.
function(movra_library pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  string(REPLACE "/" "_" target ${pkg})
  add_library(movra_${target} STATIC ${ARG_SOURCES})
  target_include_directories(movra_${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_compile_options(movra_${target} PRIVATE ${MOVRA_WARNINGS})
  target_link_libraries(movra_${target} PUBLIC ${ARG_PUBLIC_DEPS} Threads::Threads PRIVATE ${ARG_DEPS})
  movra_use_pch(movra_${target} lib)
endfunction()

# movra_use_packages(<folder>[:<target>] ...): the packages (folders relative to the source root)
# that this one builds on. A configure that MOVRA_PACKAGES limits to folders not naming one of
# them adds it here, unless its target already exists: movra_<folder without src/, tests/support/
# or tests/, "/" as "_">, or the target given after the colon.
function(movra_use_packages)
  if(NOT MOVRA_PACKAGES)
    return()
  endif()
  foreach(_use_item IN LISTS ARGN)
    string(REPLACE ":" ";" _use_pair "${_use_item}")
    list(GET _use_pair 0 _use_dir)
    list(LENGTH _use_pair _use_n)
    if(_use_n GREATER 1)
      list(GET _use_pair 1 _use_target)
    else()
      string(REGEX REPLACE "^(src|tests/support|tests)/" "" _use_target "${_use_dir}")
      string(REPLACE "/" "_" _use_target "movra_${_use_target}")
    endif()
    if(NOT "${_use_dir}" IN_LIST MOVRA_PACKAGES AND NOT TARGET ${_use_target})
      add_subdirectory(${CMAKE_SOURCE_DIR}/${_use_dir} ${CMAKE_BINARY_DIR}/${_use_dir})
    endif()
  endforeach()
endfunction()

# movra_ci_targets(<labels> <target>...): the targets that tests with these labels run. The
# sanitizer stages of CI build only what they run: movra_unit_tests (every test labelled "unit")
# and movra_sanitize_tests (those and the ones labelled "sanitize": multi-process and namespace
# tests that also run under ASan+UBSan). Both are made at the end of the top-level CMakeLists.txt.
function(movra_ci_targets labels)
  if("unit" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY MOVRA_UNIT_TARGETS ${ARGN})
  endif()
  if("unit" IN_LIST labels OR "sanitize" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY MOVRA_SANITIZE_TARGETS ${ARGN})
  endif()
endfunction()

# Called once at the end of the top level: the aggregate targets of movra_ci_targets().
function(movra_ci_aggregates)
  foreach(kind unit sanitize)
    string(TOUPPER ${kind} upper)
    get_property(targets GLOBAL PROPERTY MOVRA_${upper}_TARGETS)
    add_custom_target(movra_${kind}_tests)
    if(targets)
      list(REMOVE_DUPLICATES targets)
      add_dependencies(movra_${kind}_tests ${targets})
    endif()
  endforeach()
endfunction()

# movra_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [WRAPPER command...])
# One GoogleTest binary registered as one CTest test. Label "unit" (the default) marks tests that
# the sanitizer builds run; "slow" and "root" mark multi-process and namespace tests, "sanitize"
# those of them that CI also runs under ASan+UBSan. A binary whose run skipped a case (and failed
# none) exits 77, which CTest reports as skipped (tests/support/gtest_main.cpp). WRAPPER runs the
# binary under another command (tests of the window run under an X server: MOVRA_XVFB_RUN).
function(movra_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;WRAPPER" ${ARGN})
  if(NOT TARGET movra_gtest_main)
    add_library(movra_gtest_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/gtest_main.cpp)
    target_compile_options(movra_gtest_main PRIVATE ${MOVRA_WARNINGS})
    target_link_libraries(movra_gtest_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MOVRA_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock movra_gtest_main
                        Threads::Threads)
  movra_use_pch(${name} test)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_WRAPPER)
    add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
    # One test at a time under each wrapper: xvfb-run -a picks a free display, but two started at
    # once can pick the same one.
    list(GET ARG_WRAPPER 0 wrapper)
    get_filename_component(wrapper ${wrapper} NAME)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${wrapper})
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                       SKIP_RETURN_CODE 77)
  movra_ci_targets("${ARG_LABELS}" ${name})
endfunction()

# movra_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer target, built only with MOVRA_FUZZ=ON.
# Seeds for it go in <name>.seeds/ beside its sources, and its coverage floor in
# scripts/fuzz-floors.txt (scripts/fuzz.sh fails a fuzzer without one).
function(movra_fuzzer name)
  if(NOT MOVRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${MOVRA_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY MOVRA_FUZZERS ${name})
endfunction()

# movra_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary under bench/.
function(movra_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${MOVRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  movra_use_pch(${name} test)
endfunction()
# A private X server for tests that open windows (xvfb-run picks a free display number).
set(MOVRA_XVFB_RUN /usr/bin/xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp")

include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)
