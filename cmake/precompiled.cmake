# A precompiled header shared by every test program. Most test programs compile a single
# unity unit, and each unit parsed the standard library, fmt, JSON, GoogleTest and
# GoogleMock again before its own code: two to five seconds of processor time per unit, a
# quarter of a test unit's time. The header is compiled once and every test program reuses
# it.
#
# GCC takes a precompiled header only when the unit's options that change code or macros
# match the header's (-O0 against optimised, -pthread, fmt's FMT_SHARED): the programs get
# those options here. Every optimised library and program (-O1 or the build type's level)
# shares a second header, of the standard library, fmt and JSON alone, built with the
# build type's options; the libraries' units parse those headers as often as the tests'
# do. In an optimised unit GCC 12 reports some false warnings about inlined string code
# (-Warray-bounds) once the standard headers come from a precompiled header, which it keeps
# quiet when they are parsed: the few files that show it are listed in TEMBRA_PCH_LIB_SKIP
# and parse their headers. CMake adds -Winvalid-pch, so a header that a unit cannot take
# fails the build rather than passing unseen. Only GCC: clang refuses rather than skips a
# header built with other options.
option(TEMBRA_PCH "Compile the shared headers of tests and libraries once and reuse them" ON)

set(TEMBRA_PCH_TEST
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector> <fmt/format.h> <nlohmann/json.hpp> <gmock/gmock.h> <gtest/gtest.h>)

set(TEMBRA_PCH_LIB
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector> <fmt/format.h> <nlohmann/json.hpp>)

# Files whose inlined string code GCC 12 falsely reports once the standard headers come
# precompiled (paths from the source folder).
set(TEMBRA_PCH_LIB_SKIP
  garnock/cmd/cmd_api_share.cc)

# Called once all folders are added.
function(tembra_precompiled_headers)
  if(NOT TEMBRA_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR TEMBRA_FUZZ)
    return()
  endif()
  find_package(Threads REQUIRED)
  set(stub ${PROJECT_BINARY_DIR}/tembra_pch_stub.cc)
  file(WRITE ${stub} "// The unit that carries the test programs' precompiled header.\n")
  add_library(tembra_pch_test OBJECT ${stub})
  target_link_libraries(tembra_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
    GTest::gmock GTest::gtest)
  target_compile_options(tembra_pch_test PRIVATE -pthread -O0)
  target_precompile_headers(tembra_pch_test PRIVATE ${TEMBRA_PCH_TEST})

  set(libstub ${PROJECT_BINARY_DIR}/tembra_pch_lib_stub.cc)
  file(WRITE ${libstub} "// The unit that carries the libraries' precompiled header.\n")
  add_library(tembra_pch_lib OBJECT ${libstub})
  target_link_libraries(tembra_pch_lib PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(tembra_pch_lib PRIVATE -pthread)
  target_precompile_headers(tembra_pch_lib PRIVATE ${TEMBRA_PCH_LIB})
  foreach(file IN LISTS TEMBRA_PCH_LIB_SKIP)
    # A unity batch takes one header for all its files, so these leave the batches too.
    get_filename_component(folder ${PROJECT_SOURCE_DIR}/${file} DIRECTORY)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${folder}
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()

  set(todo ${PROJECT_SOURCE_DIR})
  while(todo)
    list(POP_FRONT todo dir)
    get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND todo ${subs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      if(target MATCHES "^tembra_pch_")
        continue()
      endif()
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx)$")
      if(NOT sources)
        continue()
      endif()
      # fmt's macros (FMT_SHARED) come with the link and -pthread's (_REENTRANT) with the
      # option, and both must match the header's.
      get_target_property(options ${target} COMPILE_OPTIONS)
      if("-O0" IN_LIST options)
        if(type STREQUAL "EXECUTABLE" AND target MATCHES "_test$")
          target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
            GTest::gmock GTest::gtest)
          target_compile_options(${target} PRIVATE -pthread)
          target_precompile_headers(${target} REUSE_FROM tembra_pch_test)
        endif()
        continue()
      endif()
      # Any optimised unit: GCC takes a header built at -O2 in a unit at -O1 too.
      target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
      target_compile_options(${target} PRIVATE -pthread)
      target_precompile_headers(${target} REUSE_FROM tembra_pch_lib)
    endforeach()
  endwhile()
endfunction()
