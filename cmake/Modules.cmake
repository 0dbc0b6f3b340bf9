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

function(vvz_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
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
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Labels are set by a script of our own that CTest runs after the one
  # that declares the discovered tests: a list handed through the discovery
  # command would keep only its first entry.
  if(ARG_LABELS)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()

function(vvz_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  vvz_use_pch(${name})
endfunction()
