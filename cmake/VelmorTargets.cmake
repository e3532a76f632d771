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

# velmor_tests(<area> [DEPS targets...] [TSAN stems...|ALL]):
# one test program per *_test.cpp file, named test_<area>_<file>, so a broken
# file never blocks the others. Tests are labelled with their area, or "tsan"
# for the files named under TSAN; a ThreadSanitizer build (VELMOR_TSAN) builds
# only those.
function(velmor_tests area)
  cmake_parse_arguments(ARG "" "" "DEPS;TSAN" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    # One label per test: the discovery script cannot carry a list.
    set(label ${area})
    if("ALL" IN_LIST ARG_TSAN OR stem IN_LIST ARG_TSAN)
      set(label tsan)
    elseif(VELMOR_TSAN)
      continue()
    endif()
    set(target test_${area}_${stem})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} velmor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
  endforeach()
endfunction()
