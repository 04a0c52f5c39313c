# Given to llama.cpp's configure by scripts/build-llama (CMAKE_PROJECT_INCLUDE). Its common
# and server targets each include JSON's templates in every file; compiled eight files at a
# time they take about half the processor time they take one by one, and llama.cpp's whole
# cold build about a third less. json.cpp specialises templates that the files before it
# have already used, so it stays a unit of its own.
if(NOT TEMBRA_LLAMA_UNITY_HOOKED)
  set(TEMBRA_LLAMA_UNITY_HOOKED ON)
  function(tembra_llama_unity)
    foreach(t llama-common server-context llama-server-impl)
      if(TARGET ${t})
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      endif()
    endforeach()
    if(TARGET llama-common)
      set_source_files_properties(${CMAKE_SOURCE_DIR}/common/json.cpp TARGET_DIRECTORY llama-common
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tembra_llama_unity)
endif()
