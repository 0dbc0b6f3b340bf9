# Helpers shared by every module's build file.
#
#   vvz_library(NAME SOURCES a.cpp b.cpp DEPS other_lib ...)
#   vvz_test(NAME SOURCES a_test.cpp DEPS lib ... [LABELS etcd postgres])
#   vvz_executable(NAME SOURCES main.cpp DEPS lib ...)
#
# Library names are the directory path joined with "_" (internal/core ->
# vvz_core); include paths are rooted at the repository, so sources write
# #include "internal/core/error.h". Their sources use the precompiled
# headers of cmake/Precompiled.cmake.

include(${CMAKE_CURRENT_LIST_DIR}/Precompiled.cmake)

function(vvz_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    vvz_use_pch(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The suites of a test program, from its sources, with the number of cases
# of each that are not disabled, and whether any suite is parameterised.
function(vvz_test_suites out_suites out_parameterised sources)
  set(suites)
  set(parameterised OFF)
  foreach(src IN LISTS sources)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${src}")
      continue()
    endif()
    file(STRINGS "${src}" lines REGEX "^(TEST|TEST_F|TEST_P)\\(")
    foreach(line IN LISTS lines)
      if(line MATCHES "^TEST_P\\(")
        set(parameterised ON)
      endif()
      if(NOT line MATCHES "^[A-Z_]+\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]*)")
        continue()
      endif()
      set(suite ${CMAKE_MATCH_1})
      if(suite MATCHES "^DISABLED_" OR CMAKE_MATCH_2 MATCHES "^DISABLED_")
        continue()
      endif()
      if(NOT suite IN_LIST suites)
        list(APPEND suites ${suite})
        set(count_${suite} 0)
      endif()
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endforeach()
  endforeach()
  foreach(suite IN LISTS suites)
    set(count_${suite} ${count_${suite}} PARENT_SCOPE)
  endforeach()
  set(${out_suites} ${suites} PARENT_SCOPE)
  set(${out_parameterised} ${parameterised} PARENT_SCOPE)
endfunction()

# Each suite of a test program is one CTest test: its cases run in one
# process, as when the program is run by hand, so no case pays for loading
# a large instrumented program of its own, and a suite that starts its
# servers once (a cluster, a set of simulated hosts) pays for that once.
# CASES keeps a program to one process per case, for cases that do not
# leave each other a cluster they can use.
# TIMEOUT is the time limit of one case; a suite gets it for each case, up
# to 50 minutes. CTest starts the costliest first (a fresh build has no
# record of earlier runs): a case or a suite that starts servers costs its
# time limit, another suite its number of cases. Parameterised suites keep
# one test per case. A test on simulated hosts takes one slot of the
# resource "fabric", so that CTest, given a resource file, runs only so
# many whole clusters at once beside the other tests.
function(vvz_test name)
  cmake_parse_arguments(ARG "CASES" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vvz_use_pch(${name} TEST)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A ThreadSanitizer build runs only the programs it was made for.
  if(VVZ_TSAN AND NOT name IN_LIST VVZ_TSAN_TESTS)
    return()
  endif()
  vvz_test_suites(suites parameterised "${ARG_SOURCES}")
  if(parameterised OR ARG_CASES)
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      TEST_LIST ${name}_TESTS
      PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    # Labels and costs are set by a script that CTest runs after the one
    # that declares the discovered tests: a list handed through the
    # discovery command would keep only its first entry.
    set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    set(properties "COST 1")
    if(ARG_LABELS)
      set(properties "COST ${ARG_TIMEOUT} LABELS \"${ARG_LABELS}\"")
    endif()
    if("fabric" IN_LIST ARG_LABELS)
      string(APPEND properties " RESOURCE_GROUPS fabric:1")
    endif()
    file(WRITE "${properties_file}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES ${properties})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
    return()
  endif()
  foreach(suite IN LISTS suites)
    math(EXPR limit "${ARG_TIMEOUT} * ${count_${suite}}")
    if(limit GREATER 3000)
      set(limit 3000)
    endif()
    set(cost ${count_${suite}})
    if(ARG_LABELS)
      set(cost ${limit})
    endif()
    add_test(NAME ${name}.${suite} COMMAND ${name} --gtest_filter=${suite}.*)
    set_tests_properties(${name}.${suite} PROPERTIES TIMEOUT ${limit} COST ${cost})
    if(ARG_LABELS)
      set_tests_properties(${name}.${suite} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    if("fabric" IN_LIST ARG_LABELS)
      set_tests_properties(${name}.${suite} PROPERTIES RESOURCE_GROUPS "fabric:1")
    endif()
  endforeach()
endfunction()

function(vvz_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  vvz_use_pch(${name})
endfunction()
