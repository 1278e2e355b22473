# One static library per package. Sources are globbed so that adding a topic
# file needs no edit here: <topic>.cpp is library code, <topic>_test.cpp a
# unit test, <topic>_bench.cpp a benchmark.

# ThreadSanitizer cannot share a build with AddressSanitizer: a ZORV_TSAN
# build is a separate tree in which only zorv_base_tsan_test,
# zorv_directory_check_test, zorv_daemon_test and the lab (zorv_lab_test,
# tests/lab) are built.
option(ZORV_TSAN "Build with ThreadSanitizer (the context and wait tests, the directory check, the daemon's suite and the lab only)" OFF)
if(ZORV_TSAN)
  if(ZORV_SANITIZE)
    message(FATAL_ERROR "ZORV_TSAN and ZORV_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # LLVM's linker, as in the AddressSanitizer tree (top CMakeLists.txt).
  add_link_options(-fsanitize=thread -fuse-ld=lld)
endif()

# Sorts the .cpp files of one directory into library code, tests and benchmarks.
function(zorv_sort_sources dir lib_var test_var bench_var)
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(_lib "")
  set(_tests "")
  set(_benches "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND _benches ${f})
    else()
      list(APPEND _lib ${f})
    endif()
  endforeach()
  set(${lib_var} ${_lib} PARENT_SCOPE)
  set(${test_var} ${_tests} PARENT_SCOPE)
  set(${bench_var} ${_benches} PARENT_SCOPE)
endfunction()

# Every test and benchmark source parses the same standard library,
# GoogleTest and fmt headers: zorv_test_pch (top CMakeLists.txt) parses them
# once per tree and the test and benchmark executables reuse the result.
# A precompiled header is used only where the macros it saw are the same;
# -pthread (_REENTRANT) reaches most test sources through re2's flags, and
# is set on all of them and on the header alike.
function(zorv_use_test_pch target)
  target_precompile_headers(${target} REUSE_FROM zorv_test_pch)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# Test sources whose file-local names (helpers, constants, case structs) are
# also declared by another test source of the same executable: compiled
# alone, not in a unit with the others.
include(${CMAKE_CURRENT_LIST_DIR}/test_sources_alone.cmake)

# Library sources whose file-local names could change what another source of
# the same library means when the two share a unit: a name another source
# also keeps to itself (a function of that name would be an overload the
# other source may silently call), a name a project header declares, a macro.
# scripts/check-unity derives this list from the sources; CTest runs it
# (CheckUnity.*) against the list.
include(${CMAKE_CURRENT_LIST_DIR}/library_sources_alone.cmake)
# Sources whose definitions an executable replaces with its own at link time
# (the fuzz harness of the backup container, the key derivation): in a unit,
# the unit's other definitions would pull in the library's as well.
list(APPEND ZORV_LIBRARY_SOURCES_ALONE src/base/crypto/scrypt.cpp)

# Sources parse the same large headers and instantiate the same templates;
# compiled eight to a unit they do that once per unit, which takes about a
# third of the time of compiling them one by one. Sources named in the list
# compile alone. Leaves the target's sources, relative to the project, in
# ZORV_UNITY_SOURCES.
function(zorv_unity_build target alone)
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  set(_relative "")
  foreach(src IN LISTS _sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${_dir} OUTPUT_VARIABLE _abs)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
    if(_rel IN_LIST ${alone})
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    list(APPEND _relative ${_rel})
  endforeach()
  set(ZORV_UNITY_SOURCES ${_relative} PARENT_SCOPE)
endfunction()

# A static library of the project: its sources are compiled in units
# (zorv_unity_build), and the check of the list of those that compile alone
# gets to see them.
function(zorv_library target)
  add_library(${target} STATIC ${ARGN})
  target_compile_options(${target} PRIVATE ${ZORV_WARNINGS})
  zorv_unity_build(${target} ZORV_LIBRARY_SOURCES_ALONE)
  list(TRANSFORM ZORV_UNITY_SOURCES PREPEND "${target} ")
  set_property(GLOBAL APPEND PROPERTY ZORV_UNITY_LIBRARY_SOURCES ${ZORV_UNITY_SOURCES})
  # g++ warns when a class of the library holds a member of a file-local type
  # in a file it did not start compiling from, as if the class were defined in
  # a header that other units include too; a source in a unit is no such
  # header.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

function(zorv_test_executable target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  zorv_unity_build(${target} ZORV_TEST_SOURCES_ALONE)
  zorv_use_test_pch(${target})
  target_compile_options(${target} PRIVATE ${ZORV_WARNINGS})
  if(ZORV_GCC12)
    # Optimizing a unit of test sources, g++ 12 finds a memcpy bound or
    # offset past the largest object in std::string's operator+ with a
    # literal in front (the -Wrestrict report's neighbours, see the top
    # CMakeLists.txt); no such copy exists. Off for the tests and that
    # compiler only.
    target_compile_options(${target} PRIVATE -Wno-stringop-overflow -Wno-array-bounds)
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${T_LIBS} zorv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # A test's CTest name is its gtest name: CMake's pretty values put a
  # parameter's printed value in the name, which for a record is its bytes,
  # and keep gtest's "# GetParam() = ..." note after a generated name.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "ZORV_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(zorv_bench_executable target)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(ZORV_BENCHMARKS)
    add_executable(${target} ${B_SOURCES})
    zorv_use_test_pch(${target})
    target_compile_options(${target} PRIVATE ${ZORV_WARNINGS})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${B_LIBS} zorv_test_support benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# OWN_TESTS names test files that form a test executable each
# (zorv_<file stem>), outside the package's one: a test that a sanitizer tree
# builds alone.
function(zorv_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS;OWN_TESTS" ${ARGN})
  zorv_sort_sources(${CMAKE_CURRENT_SOURCE_DIR} _lib _tests _benches)
  zorv_library(zorv_${name} ${_lib})
  target_include_directories(zorv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zorv_${name} PUBLIC ${PKG_DEPS})
  foreach(own IN LISTS PKG_OWN_TESTS)
    list(REMOVE_ITEM _tests ${CMAKE_CURRENT_SOURCE_DIR}/${own})
    get_filename_component(_stem ${own} NAME_WE)
    if(NOT ZORV_FUZZ)
      zorv_test_executable(zorv_${_stem} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${own} LIBS zorv_${name} ${PKG_TEST_DEPS})
    endif()
  endforeach()
  if(_tests AND NOT ZORV_FUZZ)
    zorv_test_executable(zorv_${name}_test SOURCES ${_tests} LIBS zorv_${name} ${PKG_TEST_DEPS})
  endif()
  if(_benches AND NOT ZORV_FUZZ)
    zorv_bench_executable(zorv_${name}_bench SOURCES ${_benches} LIBS zorv_${name} ${PKG_TEST_DEPS})
  endif()
endfunction()

# Every command of the executable pays the dynamic loader for each shared
# object it loads. The small self-contained libraries whose Debian packages
# ship a static archive are linked in from it; the rest stay shared.
function(zorv_link_static target archive)
  find_library(_archive NAMES ${archive} NO_CACHE)
  if(_archive)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${_archive} ${ARGN})
  endif()
endfunction()

# The soname of the library that a pkg-config target links, for loading it
# on demand (base/shared_library.hpp): read from the very file the build
# would have linked, so that the name and the headers compiled against
# cannot drift apart.
function(zorv_soname var pkg_target)
  get_target_property(_libs ${pkg_target} INTERFACE_LINK_LIBRARIES)
  foreach(_lib IN LISTS _libs)
    if(_lib MATCHES "\\.so$" AND EXISTS "${_lib}")
      execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${_lib}" OUTPUT_VARIABLE _dump RESULT_VARIABLE _rc)
      if(_rc EQUAL 0 AND _dump MATCHES "SONAME +([^\n ]+)")
        set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "no soname found for ${pkg_target}")
endfunction()
