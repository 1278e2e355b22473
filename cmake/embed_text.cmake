# Turns text files into a generated header of std::string_view constants, so
# that reviewed documents ship inside the executable, byte for byte, and are
# never read from disk at run time.
#
#   zorv_embed_texts(TARGET <target> HEADER <include path> NAMESPACE <ns>
#                    ARRAY <name> FILES <file>...)
#
# gives `inline constexpr std::pair<std::string_view, std::string_view>
# <ns>::<name>[]` of (file name, bytes), in the order the files are listed.
# The header is regenerated whenever one of the files changes.

if(CMAKE_SCRIPT_MODE_FILE AND ZORV_EMBED_OUTPUT)
  set(_body "")
  string(REPLACE "|" ";" _files "${ZORV_EMBED_FILES}")
  foreach(_file IN LISTS _files)
    get_filename_component(_name ${_file} NAME)
    file(SIZE ${_file} _size)
    file(READ ${_file} _hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _escaped "${_hex}")
    string(APPEND _body "    {\"${_name}\", std::string_view(\"${_escaped}\", ${_size})},\n")
  endforeach()
  file(WRITE ${ZORV_EMBED_OUTPUT}
    "// Generated from ${ZORV_EMBED_DIR} by cmake/embed_text.cmake. Do not edit.\n"
    "#pragma once\n\n#include <string_view>\n#include <utility>\n\n"
    "namespace ${ZORV_EMBED_NAMESPACE} {\n\n"
    "inline constexpr std::pair<std::string_view, std::string_view> ${ZORV_EMBED_ARRAY}[] = {\n"
    "${_body}};\n\n}  // namespace ${ZORV_EMBED_NAMESPACE}\n")
  return()
endif()

function(zorv_embed_texts)
  cmake_parse_arguments(EMB "" "TARGET;HEADER;NAMESPACE;ARRAY" "FILES" ${ARGN})
  set(_root ${PROJECT_BINARY_DIR}/generated)
  set(_out ${_root}/${EMB_HEADER})
  get_filename_component(_outdir ${_out} DIRECTORY)
  file(MAKE_DIRECTORY ${_outdir})
  # A list would split into several arguments; "|" never occurs in our paths.
  string(REPLACE ";" "|" _files "${EMB_FILES}")
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DZORV_EMBED_OUTPUT=${_out} -DZORV_EMBED_NAMESPACE=${EMB_NAMESPACE}
            -DZORV_EMBED_ARRAY=${EMB_ARRAY} -DZORV_EMBED_DIR=${CMAKE_CURRENT_SOURCE_DIR}
            "-DZORV_EMBED_FILES=${_files}" -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${EMB_FILES} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding texts into ${EMB_HEADER}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER ${EMB_HEADER} _id)
  add_custom_target(zorv_embed_${_id} DEPENDS ${_out})
  add_dependencies(${EMB_TARGET} zorv_embed_${_id})
  if(TARGET ${EMB_TARGET}_test)
    add_dependencies(${EMB_TARGET}_test zorv_embed_${_id})
  endif()
  target_include_directories(${EMB_TARGET} PUBLIC ${_root})
endfunction()
