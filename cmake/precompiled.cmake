# A precompiled header shared by every test program. Most test programs compile a single
# unity unit, and each unit parsed the standard library, fmt, JSON, GoogleTest and
# GoogleMock again before its own code: two to five seconds of processor time per unit, a
# quarter of a test unit's time. The header is compiled once and every test program reuses
# it.
#
# GCC takes a precompiled header only when the unit's options that change code or macros
# match the header's (optimisation level, -pthread, fmt's FMT_SHARED): the test programs
# get those options here, and one whose own options differ (-O1) keeps parsing its headers.
# Libraries and programs do not use one: in an optimised unit, GCC 12 reports the standard
# library's false warnings about inlined string code (-Warray-bounds) once its headers come
# from a precompiled header, which it keeps quiet when they are parsed. Only GCC: clang
# refuses rather than skips a header built with other options.
option(TEMBRA_PCH "Compile the test programs' shared headers once and reuse them" ON)

set(TEMBRA_PCH_TEST
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector> <fmt/format.h> <nlohmann/json.hpp> <gmock/gmock.h> <gtest/gtest.h>)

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
      if(NOT type STREQUAL "EXECUTABLE" OR NOT target MATCHES "_test$")
        continue()
      endif()
      get_target_property(options ${target} COMPILE_OPTIONS)
      if(NOT "-O0" IN_LIST options)
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx)$")
      if(NOT sources)
        continue()
      endif()
      target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
        GTest::gmock GTest::gtest)
      target_compile_options(${target} PRIVATE -pthread)
      target_precompile_headers(${target} REUSE_FROM tembra_pch_test)
    endforeach()
  endwhile()
endfunction()
