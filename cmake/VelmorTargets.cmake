# Small helpers so that each folder declares its targets in two or three lines.

# Compile time is spent mostly re-reading the same standard, GoogleTest and
# JSON headers for every file, so each area library and test program compiles
# its files in batches (one translation unit per batch) and takes the common
# headers from one precompiled header per kind of target. Neither changes what
# is built; both can be turned off (e.g. to check that every file includes
# what it uses).
option(VELMOR_UNITY "Compile each library and test program in batches of files" ON)
set(VELMOR_UNITY_BATCH 8 CACHE STRING "Files per batch when VELMOR_UNITY is on")
option(VELMOR_PCH "Precompile the standard and test framework headers" ON)

set(VELMOR_PCH_STD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <thread> <unordered_map> <utility> <vector>)

# One precompiled header per kind of target, built once and reused by all of
# that kind (the compile flags are the same across the build, which reuse needs).
function(velmor_pch_target name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Holds the precompiled header that other targets reuse.\n")
  endif()
  add_library(${name} STATIC ${src})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  if(VELMOR_UNITY)
    # The same options as the targets that reuse it (see velmor_speed_up).
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Batching and header reuse for one target; <pch> is the target whose
# precompiled header it takes, or empty for none.
function(velmor_speed_up target pch)
  if(VELMOR_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMOR_UNITY_BATCH})
    # A batch includes its .cpp files, so GCC takes a fixture in a file's
    # anonymous namespace for one defined in a header and warns that the test
    # classes derived from it have internal linkage; in a file of its own that
    # is the intent, so the warning says nothing here.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(VELMOR_PCH AND pch)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()

# The tests' own code is mostly calls into the libraries, which keep the build
# type's optimisation; at -O1 the test programs, the heaviest files of the
# build, compile about a quarter faster than at -O2. Debug builds keep -O0.
function(velmor_test_optimization target)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# add_subdirectory for every direct child folder that has a CMakeLists.txt.
function(velmor_add_subdirs parent)
  file(GLOB children LIST_DIRECTORIES true ${parent}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt
       AND NOT child STREQUAL "${CMAKE_SOURCE_DIR}/tests/support")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Files named under UNBATCHED (stems, without .cpp) are compiled on their own:
# in one batch their file-local names (anonymous namespaces, statics) would
# clash with another file's.
function(velmor_unbatched)
  foreach(stem ${ARGN})
    set(f ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.cpp)
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "UNBATCHED names ${stem}, but ${f} does not exist")
    endif()
    set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# velmor_area(<area> [DEPS targets...] [UNBATCHED files...]): static library
# velmor_<area> from the folder's .cpp files (main.cpp excluded); include root
# is src/.
function(velmor_area area)
  cmake_parse_arguments(ARG "" "" "DEPS;UNBATCHED" ${ARGN})
  velmor_unbatched(${ARG_UNBATCHED})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set_property(GLOBAL APPEND PROPERTY VELMOR_AREAS velmor_${area})
  if(srcs)
    add_library(velmor_${area} STATIC ${srcs})
    target_include_directories(velmor_${area} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(velmor_${area} PUBLIC ${ARG_DEPS} Threads::Threads)
    velmor_speed_up(velmor_${area} velmor_pch_src)
  else()
    add_library(velmor_${area} INTERFACE)
    target_include_directories(velmor_${area} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(velmor_${area} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# velmor_tests(<area> [DEPS targets...] [TSAN files...|ALL] [VELMORD files...|ALL]
#              [SEPARATE files...] [UNBATCHED files...]):
# the folder's *_test.cpp files become one test program per area, test_<area>,
# because linking a program per file against every library it needs made the
# build mostly linking. Files named under TSAN (stems, without .cpp) go to a
# second program, test_<area>_tsan, whose tests carry the label "tsan" instead of
# the area; a ThreadSanitizer build (VELMOR_TSAN) builds only those programs.
# ctest still runs every test case as its own process, so sharing a program
# changes no test's isolation. Files under VELMORD run the built daemon: their
# program gets VELMORD_PATH and is built after velmord. Files under SEPARATE keep
# a program of their own, test_<area>_<file>, for the rare file that cannot share
# one. UNBATCHED is as for velmor_area.
function(velmor_tests area)
  cmake_parse_arguments(ARG "" "" "DEPS;TSAN;VELMORD;SEPARATE;UNBATCHED" ${ARGN})
  velmor_unbatched(${ARG_UNBATCHED})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(plain_files)
  set(tsan_files)
  set(velmord_stems)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    if("ALL" IN_LIST ARG_VELMORD OR stem IN_LIST ARG_VELMORD)
      list(APPEND velmord_stems ${stem})
    endif()
    set(tsan OFF)
    if("ALL" IN_LIST ARG_TSAN OR stem IN_LIST ARG_TSAN)
      set(tsan ON)
    endif()
    # The concurrency files run in every build: under ThreadSanitizer for its
    # races, and under AddressSanitizer for the freed object or overflow that a
    # race can leave behind.
    if(stem IN_LIST ARG_SEPARATE)
      if(tsan)
        velmor_test_program(test_${area}_${stem} tsan "${t}" "${ARG_DEPS}" "${velmord_stems}")
      elseif(NOT VELMOR_TSAN)
        velmor_test_program(test_${area}_${stem} ${area} "${t}" "${ARG_DEPS}" "${velmord_stems}")
      endif()
    elseif(tsan)
      list(APPEND tsan_files ${t})
    else()
      list(APPEND plain_files ${t})
    endif()
  endforeach()
  if(plain_files AND NOT VELMOR_TSAN)
    velmor_test_program(test_${area} ${area} "${plain_files}" "${ARG_DEPS}" "${velmord_stems}")
  endif()
  if(tsan_files)
    velmor_test_program(test_${area}_tsan tsan "${tsan_files}" "${ARG_DEPS}" "${velmord_stems}")
  endif()
endfunction()

# One test program from <files>, every test discovered by ctest on its own and
# labelled <label> (one label: the discovery script cannot carry a list).
function(velmor_test_program target label files deps velmord_stems)
  add_executable(${target} ${files})
  target_link_libraries(${target} PRIVATE ${deps} velmor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  velmor_speed_up(${target} velmor_pch_test)
  velmor_test_optimization(${target})
  set(runs_daemon OFF)
  foreach(f ${files})
    get_filename_component(stem ${f} NAME_WE)
    if(stem IN_LIST velmord_stems)
      set(runs_daemon ON)
    endif()
  endforeach()
  if(runs_daemon)
    target_compile_definitions(${target} PRIVATE VELMORD_PATH="$<TARGET_FILE:velmord>")
    add_dependencies(${target} velmord)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
endfunction()
