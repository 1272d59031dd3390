# Binary resources compiled into the program image.
#
# movra_embed(<target>
#   NAMESPACE <c++ namespace>          e.g. movra::resources::embedded
#   HEADER <include path>              e.g. resources/embedded_assets.h
#   [FILES <name>=<path> ...]          single files; each also gets an accessor function
#   [DIRECTORY <dir> [PREFIX <p>]]     every regular file under <dir>, named <p> + its relative
#                                      path with '/' separators ("assets/app.js")
#   [DEPENDS <target-or-file> ...])    what produces the files (a page build, a library target)
#
# Creates the static library <target>. Its header (included as "<HEADER>") declares, in the given
# namespace:
#   std::span<const EmbeddedFile> Files();             every file, sorted by name (byte order)
#   const EmbeddedFile* Find(std::string_view name);   exact, case-sensitive; nullptr when absent
#   std::span<const std::uint8_t> SymbolPng();         one per FILES entry ("symbol.png")
# where EmbeddedFile is movra::embed::EmbeddedFile {name, data} from "embed/embedded_file.h".
#
# Paths may be relative to the calling CMakeLists.txt and may hold generator expressions
# ($<TARGET_FILE:movra_passthru>). The bytes go in with the assembler's .incbin, so large files
# cost nothing at compile time. A build-time step (this file run with cmake -P) writes the
# assembly and the index; it stores each file's hash in the assembly, so a changed file is
# assembled again even though .incbin inputs are invisible to dependency scanning. A DIRECTORY is
# scanned on every build, because the set of files in it is only known once it has been built.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)  # policies for the build-time step, before any function
endif()

set(MOVRA_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# "symbol.png" -> "SymbolPng", "drivers/Movra.so" -> "DriversMovraSo".
function(_movra_embed_accessor name out)
  string(REGEX MATCHALL "[A-Za-z0-9]+" parts "${name}")
  set(result "")
  foreach(part IN LISTS parts)
    string(SUBSTRING "${part}" 0 1 first)
    string(SUBSTRING "${part}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND result "${first}${rest}")
  endforeach()
  if(result STREQUAL "")
    message(FATAL_ERROR "movra_embed: no accessor name can be made from \"${name}\"")
  endif()
  if(result MATCHES "^[0-9]")
    set(result "File${result}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Writes `content` to `path` only when it differs, so unchanged outputs keep their timestamps.
function(_movra_embed_write path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

# A C++ string literal body: backslashes and quotes escaped.
function(_movra_embed_cxx_escape text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(movra_embed target)
  cmake_parse_arguments(ARG "" "NAMESPACE;HEADER;DIRECTORY;PREFIX" "FILES;DEPENDS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "movra_embed(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_NAMESPACE OR NOT ARG_HEADER)
    message(FATAL_ERROR "movra_embed(${target}): NAMESPACE and HEADER are required")
  endif()
  if(NOT ARG_FILES AND NOT ARG_DIRECTORY)
    message(FATAL_ERROR "movra_embed(${target}): nothing to embed (FILES or DIRECTORY)")
  endif()
  if(ARG_PREFIX AND NOT ARG_DIRECTORY)
    message(FATAL_ERROR "movra_embed(${target}): PREFIX needs DIRECTORY")
  endif()

  set(gen "${CMAKE_CURRENT_BINARY_DIR}/${target}_embed")
  string(MAKE_C_IDENTIFIER "movra_embed_${target}" symbol)

  set(names "")
  set(paths "")
  set(accessors "")
  set(file_deps "")
  foreach(entry IN LISTS ARG_FILES)
    if(NOT entry MATCHES "^([^=]+)=(.+)$")
      message(FATAL_ERROR "movra_embed(${target}): \"${entry}\" is not <name>=<path>")
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
    if(name IN_LIST names)
      message(FATAL_ERROR "movra_embed(${target}): the name \"${name}\" is given twice")
    endif()
    if(NOT path MATCHES "^\\$<" AND NOT IS_ABSOLUTE "${path}")
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${path}")
    endif()
    _movra_embed_accessor("${name}" accessor)
    if(accessor IN_LIST accessors OR accessor STREQUAL "Files" OR accessor STREQUAL "Find")
      message(FATAL_ERROR "movra_embed(${target}): \"${name}\" gives the accessor ${accessor} "
                          "that is already taken")
    endif()
    list(APPEND names "${name}")
    list(APPEND paths "${path}")
    list(APPEND accessors "${accessor}")
    list(APPEND file_deps "${path}")
  endforeach()

  set(directory "")
  if(ARG_DIRECTORY)
    set(directory "${ARG_DIRECTORY}")
    if(NOT directory MATCHES "^\\$<" AND NOT IS_ABSOLUTE "${directory}")
      set(directory "${CMAKE_CURRENT_SOURCE_DIR}/${directory}")
    endif()
  endif()

  # The build-time step reads its inputs from this manifest; file(GENERATE) resolves generator
  # expressions in the paths.
  set(manifest "set(EMBED_TARGET [==[${target}]==])\n")
  string(APPEND manifest "set(EMBED_SYMBOL [==[${symbol}]==])\n")
  string(APPEND manifest "set(EMBED_NAMESPACE [==[${ARG_NAMESPACE}]==])\n")
  string(APPEND manifest "set(EMBED_HEADER [==[${ARG_HEADER}]==])\n")
  string(APPEND manifest "set(EMBED_NAMES [==[${names}]==])\n")
  string(APPEND manifest "set(EMBED_PATHS [==[${paths}]==])\n")
  string(APPEND manifest "set(EMBED_ACCESSORS [==[${accessors}]==])\n")
  string(APPEND manifest "set(EMBED_DIRECTORY [==[${directory}]==])\n")
  string(APPEND manifest "set(EMBED_PREFIX [==[${ARG_PREFIX}]==])\n")
  string(APPEND manifest "set(EMBED_OUT [==[${gen}]==])\n")
  file(GENERATE OUTPUT "${gen}/manifest.cmake" CONTENT "${manifest}")

  # The shared record type, once per build tree.
  set(common "${CMAKE_BINARY_DIR}/movra_embed/include")
  _movra_embed_write("${common}/embed/embedded_file.h" [=[// Generated by movra_embed(); do not edit.
// One file compiled into the program image. Both views point into read-only memory that lives as
// long as the process, so they may be kept and shared between threads freely.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace movra::embed {

struct EmbeddedFile {
  std::string_view name;  // "index.html", "assets/app.js": '/'-separated, no leading '/'
  std::span<const std::uint8_t> data;
};

}  // namespace movra::embed
]=])

  # The library's own header: known at configure time, since it names only the FILES entries.
  set(decls "")
  foreach(name accessor IN ZIP_LISTS names accessors)
    _movra_embed_cxx_escape("${name}" escaped)
    string(APPEND decls "// \"${escaped}\"\nstd::span<const std::uint8_t> ${accessor}();\n")
  endforeach()
  _movra_embed_write("${gen}/include/${ARG_HEADER}" "// Generated by movra_embed() for ${target}; \
do not edit.
// Files compiled into the program image; all views stay valid for the life of the process and may
// be used from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include \"embed/embedded_file.h\"

namespace ${ARG_NAMESPACE} {

using EmbeddedFile = ::movra::embed::EmbeddedFile;

// Every embedded file, sorted by name in byte order.
std::span<const EmbeddedFile> Files();
// The file with exactly this name (case-sensitive), or nullptr.
const EmbeddedFile* Find(std::string_view name);

${decls}
}  // namespace ${ARG_NAMESPACE}
")

  set(outputs "${gen}/data.S" "${gen}/index.cpp")
  set(written OUTPUT ${outputs})
  if(directory)
    # Never created, so the step runs on every build and rescans the directory. The real files
    # are byproducts, which Ninja re-stats: when the scan finds nothing new, nothing is rebuilt.
    set_source_files_properties("${gen}/scan.always" PROPERTIES SYMBOLIC TRUE)
    set(written OUTPUT "${gen}/scan.always" BYPRODUCTS ${outputs})
  endif()
  add_custom_command(
    ${written}
    COMMAND ${CMAKE_COMMAND} -DMOVRA_EMBED_MANIFEST=${gen}/manifest.cmake -P ${MOVRA_EMBED_SCRIPT}
    DEPENDS "${gen}/manifest.cmake" "${MOVRA_EMBED_SCRIPT}" ${file_deps} ${ARG_DEPENDS}
    COMMENT "Embedding files into ${target}"
    VERBATIM)

  set(sources ${outputs})
  if(directory)
    list(APPEND sources "${gen}/scan.always")  # attaches the step to the library
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${gen}/include" "${common}")
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${MOVRA_WARNINGS}>)
endfunction()

# The build-time step: lists the files, then writes data.S and index.cpp.
function(_movra_embed_generate manifest)
  include("${manifest}")
  set(names ${EMBED_NAMES})
  set(paths ${EMBED_PATHS})
  if(EMBED_DIRECTORY)
    if(NOT IS_DIRECTORY "${EMBED_DIRECTORY}")
      message(FATAL_ERROR "movra_embed(${EMBED_TARGET}): ${EMBED_DIRECTORY} is not a directory")
    endif()
    file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${EMBED_DIRECTORY}"
         "${EMBED_DIRECTORY}/*")
    list(SORT found)
    foreach(rel IN LISTS found)
      set(name "${EMBED_PREFIX}${rel}")
      if(name IN_LIST names)
        message(FATAL_ERROR "movra_embed(${EMBED_TARGET}): the name \"${name}\" is given twice")
      endif()
      list(APPEND names "${name}")
      list(APPEND paths "${EMBED_DIRECTORY}/${rel}")
    endforeach()
  endif()

  # Sort by name, keeping each path with its name.
  set(keyed "")
  foreach(name path IN ZIP_LISTS names paths)
    if(name MATCHES "[\r\n]")
      message(FATAL_ERROR "movra_embed(${EMBED_TARGET}): a file name holds a line break")
    endif()
    if(IS_DIRECTORY "${path}" OR NOT EXISTS "${path}")
      message(FATAL_ERROR "movra_embed(${EMBED_TARGET}): ${path} is not a file")
    endif()
    list(APPEND keyed "${name}\n${path}")
  endforeach()
  list(SORT keyed)

  set(asm "// Generated by movra_embed() for ${EMBED_TARGET}; do not edit.\n")
  set(externs "")
  set(table "")
  set(defs "")
  set(index 0)
  foreach(item IN LISTS keyed)
    string(FIND "${item}" "\n" cut)
    string(SUBSTRING "${item}" 0 ${cut} name)
    math(EXPR from "${cut} + 1")
    string(SUBSTRING "${item}" ${from} -1 path)
    file(SHA256 "${path}" hash)
    set(sym "${EMBED_SYMBOL}_${index}")
    string(REPLACE "\\" "\\\\" asm_path "${path}")
    string(REPLACE "\"" "\\\"" asm_path "${asm_path}")
    string(APPEND asm "
// ${name} sha256 ${hash}
  .section .rodata.${EMBED_SYMBOL},\"a\",%progbits
  .balign 16
  .globl ${sym}
  .hidden ${sym}
${sym}:
  .incbin \"${asm_path}\"
${sym}_end:
  .balign 8
  .globl ${sym}_size
  .hidden ${sym}_size
${sym}_size:
  .quad ${sym}_end - ${sym}
")
    string(APPEND externs "extern const unsigned char ${sym}[];\n")
    string(APPEND externs "extern const unsigned long long ${sym}_size;\n")
    _movra_embed_cxx_escape("${name}" escaped)
    string(APPEND table "      {\"${escaped}\", {${sym}, static_cast<std::size_t>(${sym}_size)}},\n")
    list(FIND EMBED_NAMES "${name}" named)
    if(named GREATER_EQUAL 0)
      list(GET EMBED_ACCESSORS ${named} accessor)
      string(APPEND defs
             "std::span<const std::uint8_t> ${accessor}() { return Files()[${index}].data; }\n")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND asm "\n  .section .note.GNU-stack,\"\",%progbits\n")

  set(cpp "// Generated by movra_embed() for ${EMBED_TARGET}; do not edit.
#include \"${EMBED_HEADER}\"

#include <algorithm>
#include <array>
#include <cstddef>

extern \"C\" {
#pragma GCC visibility push(hidden)
${externs}#pragma GCC visibility pop
}

namespace ${EMBED_NAMESPACE} {

// Built on first use, so callers in other files' static initialisers are safe.
std::span<const EmbeddedFile> Files() {
  static const std::array<EmbeddedFile, ${index}> files = {{
${table}  }};
  return files;
}

const EmbeddedFile* Find(std::string_view name) {
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it == files.end() || it->name != name) return nullptr;
  return &*it;
}

${defs}
}  // namespace ${EMBED_NAMESPACE}
")
  _movra_embed_write("${EMBED_OUT}/data.S" "${asm}")
  _movra_embed_write("${EMBED_OUT}/index.cpp" "${cpp}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED MOVRA_EMBED_MANIFEST)
  _movra_embed_generate("${MOVRA_EMBED_MANIFEST}")
endif()
