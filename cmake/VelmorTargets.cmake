# Small helpers so that each folder declares its targets in two or three lines.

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

# velmor_area(<area> [DEPS targets...]): static library velmor_<area> from the
# folder's .cpp files (main.cpp excluded); include root is src/.
function(velmor_area area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set_property(GLOBAL APPEND PROPERTY VELMOR_AREAS velmor_${area})
  if(srcs)
    add_library(velmor_${area} STATIC ${srcs})
    target_include_directories(velmor_${area} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(velmor_${area} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(velmor_${area} INTERFACE)
    target_include_directories(velmor_${area} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(velmor_${area} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# velmor_tests(<area> [DEPS targets...] [TSAN files...|ALL] [VELMORD files...|ALL]
#              [SEPARATE files...]):
# the folder's *_test.cpp files become one test program per area, test_<area>,
# because linking a program per file against every library it needs made the
# build mostly linking. Files named under TSAN (stems, without .cpp) go to a
# second program, test_<area>_tsan, whose tests carry the label "tsan" instead of
# the area; a ThreadSanitizer build (VELMOR_TSAN) builds only those programs.
# ctest still runs every test case as its own process, so sharing a program
# changes no test's isolation. Files under VELMORD run the built daemon: their
# program gets VELMORD_PATH and is built after velmord. Files under SEPARATE keep
# a program of their own, test_<area>_<file>, for the rare file that cannot share
# one.
function(velmor_tests area)
  cmake_parse_arguments(ARG "" "" "DEPS;TSAN;VELMORD;SEPARATE" ${ARGN})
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
