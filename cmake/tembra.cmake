# ctest lists the cases of every test program when it starts, one program after another;
# on a loaded machine or in the sanitizer build one listing can take longer than
# GoogleTest's 5 s, and a listing that times out stops the whole run.
set(TEMBRA_DISCOVERY_TIMEOUT 60)
# Each case's time limit. Under the sanitizers the busiest cases run many times slower (the
# spool's crash writer gets through a twentieth of its operations), so that tree waits longer.
if(TEMBRA_SANITIZE)
  set(TEMBRA_TEST_TIMEOUT 1200)
else()
  set(TEMBRA_TEST_TIMEOUT 300)
endif()

# tembra_library(<name> [DIRS folders...] [DEPS libs...] [TEST_DEPS libs...])
#
# One static library per folder: every .cc file of the folder except tests (*_test.cc),
# fuzz targets (*_fuzz.cc), benchmarks (*_bench.cc) and main.cc; a folder of headers only
# gives an interface library. The folder's tests form one test program, <name>_test,
# registered with CTest case by case. Suites named "...Child" hold the cases that another
# case runs in a child process of its own; they are not registered.
#
# DIRS (relative to the current folder) makes one library of several folders, for a class
# whose operations are spread over folders by concern. Each of those folders keeps a test
# program of its own, named after its path ("garnock/catalog" gives garnock_catalog_test),
# so `ctest -R garnock_catalog` still selects one area.
function(tembra_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  if(ARG_DIRS)
    set(dirs "")
    foreach(dir IN LISTS ARG_DIRS)
      list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    endforeach()
  else()
    set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  endif()

  set(sources "")
  foreach(dir IN LISTS dirs)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cc)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|bench)\\.cc$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  foreach(dir IN LISTS dirs)
    if(ARG_DIRS)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
      string(REPLACE "/" "_" test_name ${rel})
    else()
      set(test_name ${name})
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
    if(tests AND BUILD_TESTING)
      add_executable(${test_name}_test ${tests})
      target_link_libraries(${test_name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      # Test names carry the library name, so `ctest -R <name>` runs one library's tests.
      gtest_discover_tests(${test_name}_test
        TEST_PREFIX "${test_name}."
        TEST_FILTER "-*Child.*"
        DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${TEMBRA_DISCOVERY_TIMEOUT}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES TIMEOUT ${TEMBRA_TEST_TIMEOUT}
          ENVIRONMENT "TEMBRA_BUILD_DIR=${PROJECT_BINARY_DIR};TEMBRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
    if(TEMBRA_FUZZ)
      file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/*_fuzz.cc)
      foreach(fuzzer IN LISTS fuzzers)
        get_filename_component(fuzz_name ${fuzzer} NAME_WE)
        add_executable(${fuzz_name} ${fuzzer})
        target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${fuzz_name} PRIVATE ${name} -fsanitize=fuzzer)
      endforeach()
    endif()
    if(TEMBRA_BENCH)
      file(GLOB benches CONFIGURE_DEPENDS ${dir}/*_bench.cc)
      foreach(bench IN LISTS benches)
        get_filename_component(bench_name ${bench} NAME_WE)
        add_executable(${bench_name} ${bench})
        target_link_libraries(${bench_name} PRIVATE ${name} testing_bench_main)
      endforeach()
    endif()
  endforeach()
endfunction()

# tembra_test_cost(<seconds> <test>...)
#
# The named cases start first in a parallel run. A fresh tree has no record of how long each
# case took, so ctest starts cases in the order they are listed, and the qemu boots and
# network splits listed late became the run's tail on two cores. Cases that a test program
# lists only when ctest starts get their cost from a file ctest reads after that listing.
# Call it in the folder whose CMakeLists.txt registers the test program, after registering it.
function(tembra_test_cost seconds)
  string(MD5 id "${ARGN}")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/test_cost_${id}.cmake)
  file(WRITE ${file} "set_tests_properties(${ARGN} PROPERTIES COST ${seconds})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
