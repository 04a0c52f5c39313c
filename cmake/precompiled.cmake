# Precompiled headers shared by every target. Most targets compile a single unity unit, and
# each unit parsed the standard library, fmt and JSON again (test units GoogleTest and
# GoogleMock too) before its own code: two to five seconds of processor time per unit, a
# sixth of a cold build. Two headers are compiled once, one for libraries and programs and
# one for test programs, and every target reuses them.
#
# GCC takes a precompiled header only when the unit's options that change code or macros
# match the header's (optimisation level, -pthread, fmt's FMT_SHARED): the targets that
# reuse one get those options here, and a target whose own options differ (another
# optimisation level, position-independent code) keeps parsing its headers. Only GCC: clang
# refuses rather than skips a header built with other options.
option(TEMBRA_PCH "Compile the shared headers once and reuse them in every target" ON)

set(TEMBRA_PCH_COMMON
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector> <fmt/format.h> <nlohmann/json.hpp>)
set(TEMBRA_PCH_TEST ${TEMBRA_PCH_COMMON} <gmock/gmock.h> <gtest/gtest.h>)

# Called once all folders are added.
function(tembra_precompiled_headers)
  if(NOT TEMBRA_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR TEMBRA_FUZZ)
    return()
  endif()
  find_package(Threads REQUIRED)
  set(stub ${PROJECT_BINARY_DIR}/tembra_pch_stub.cc)
  file(WRITE ${stub} "// The unit that carries a shared precompiled header.\n")
  add_library(tembra_pch_lib OBJECT ${stub})
  target_link_libraries(tembra_pch_lib PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(tembra_pch_lib PRIVATE -pthread)
  target_precompile_headers(tembra_pch_lib PRIVATE ${TEMBRA_PCH_COMMON})
  add_library(tembra_pch_test OBJECT ${stub})
  target_link_libraries(tembra_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
    GTest::gmock GTest::gtest)
  target_compile_options(tembra_pch_test PRIVATE -pthread -O0)
  target_precompile_headers(tembra_pch_test PRIVATE ${TEMBRA_PCH_TEST})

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
      if(NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "STATIC_LIBRARY")
        continue()
      endif()
      get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
      get_target_property(options ${target} COMPILE_OPTIONS)
      if(pic OR "-O1" IN_LIST options OR "-fsanitize=fuzzer" IN_LIST options
          OR "-fno-sanitize=all" IN_LIST options)
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx)$")
      if(NOT sources)
        continue()
      endif()
      if(type STREQUAL "EXECUTABLE" AND target MATCHES "_test$")
        set(host tembra_pch_test)
        target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest)
      else()
        set(host tembra_pch_lib)
      endif()
      target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
      target_compile_options(${target} PRIVATE -pthread)
      target_precompile_headers(${target} REUSE_FROM ${host})
    endforeach()
  endwhile()
endfunction()
