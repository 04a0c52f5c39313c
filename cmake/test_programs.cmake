# Test programs check behaviour, not speed. Without optimisation a test unit compiles in
# about 40% of the processor time it takes at -O2 (GoogleTest's and JSON's templates are
# most of it); a cold build on a small machine is mostly test programs. Called once all
# folders are added.
#
# The code under test is optimised in its libraries, but not all of it: the inline and
# template functions that a test unit uses too (string, variant and container members,
# implicit destructors) are linked once, and the test unit's copy comes first. Programs
# whose cases run heavy work through such code are built at -O1, which inlines them:
# the PDF interpreter's run-work case took 54 s of processor time at -O0, 13 s at -O1.
set(TEMBRA_TEST_PROGRAMS_O1 agent_docs_test)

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
        if(target IN_LIST TEMBRA_TEST_PROGRAMS_O1)
          target_compile_options(${target} PRIVATE -O1)
        else()
          target_compile_options(${target} PRIVATE -O0)
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()
