# Precompiled headers.
#
# Nearly every source includes the same standard headers, fmt, the JSON
# codec and the error and logging headers of the core, and every test
# GoogleTest besides; parsing them again for each source was most of the
# time of a build. Two holder targets precompile them once per build
# directory, and every library, program and test of the tree reuses the
# holders' header instead (see vvz_use_pch).
#
# GCC takes a precompiled header only when the macros it depends on are
# defined as they were when it was made; otherwise it parses the headers
# after all, which -Winvalid-pch reports. So every user compiles with
# -pthread and fmt's definitions, as the holders do, whatever it links.
#
# Only headers that add nothing to an object by themselves belong here: a
# header with a dynamically initialised inline variable (the sentinel errors
# of context.h, for one) would give every object a reference into the core
# library, even those of targets that do not link it.
#
# The compiler cache needs sloppiness pch_defines and time_macros for
# sources that use a precompiled header; scripts/build.sh sets them. The
# header itself is cached too, so a fresh clone with a warm cache gets the
# same header back and hits for every source that uses it.

option(VVZ_PCH "precompile the headers shared by most sources" ON)

set(VVZ_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstdint> <cstdlib>
  <cstring> <deque> <expected> <filesystem> <fstream> <functional> <iomanip> <map> <memory>
  <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread> <tuple>
  <type_traits> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  <nlohmann/json.hpp>
  [["internal/core/error.h"]]
  [["internal/core/duration.h"]]
  [["internal/core/time.h"]]
  [["internal/core/format.h"]]
  [["internal/logger/logger.h"]]
  [["internal/json/json.h"]])
set(VVZ_PCH_TEST_HEADERS ${VVZ_PCH_HEADERS} <gtest/gtest.h>)

set(vvz_pch_flags -pthread -fpch-preprocess)

if(VVZ_PCH)
  foreach(holder IN ITEMS vvz_pch vvz_pch_test)
    add_library(${holder} STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_holder.cpp)
    target_include_directories(${holder} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${holder} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_compile_options(${holder} PRIVATE ${vvz_pch_flags})
  endforeach()
  target_link_libraries(vvz_pch_test PRIVATE GTest::gtest)
  target_precompile_headers(vvz_pch PRIVATE ${VVZ_PCH_HEADERS})
  target_precompile_headers(vvz_pch_test PRIVATE ${VVZ_PCH_TEST_HEADERS})
endif()

# vvz_use_pch(target [TEST]): the target's sources use the precompiled
# header of the libraries, or with TEST the one of the tests.
function(vvz_use_pch name)
  if(NOT VVZ_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  set(holder vvz_pch)
  if(ARG_TEST)
    set(holder vvz_pch_test)
  endif()
  target_precompile_headers(${name} REUSE_FROM ${holder})
  target_compile_options(${name} PRIVATE ${vvz_pch_flags})
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
endfunction()
