# Test programs check behaviour, not speed. Without optimisation a test unit compiles in
# about 40% of the processor time it takes at -O2 (GoogleTest's and JSON's templates are
# most of it), while the code under test keeps its optimised build in its libraries; a
# cold build on a small machine is mostly test programs. Called once all folders are added.
function(tembra_test_programs_unoptimised)
  set(todo ${PROJECT_SOURCE_DIR})
  while(todo)
    list(POP_FRONT todo dir)
    get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND todo ${subs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE" AND target MATCHES "_test$")
        target_compile_options(${target} PRIVATE -O0)
      endif()
    endforeach()
  endwhile()
endfunction()
