# Build-speed settings that change no result: a compiler cache and a faster
# linker when the machine has them.

if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(VELMOR_CCACHE ccache)
  if(VELMOR_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${VELMOR_CCACHE})
  endif()
endif()
# ccache declines to cache a file compiled against a precompiled header unless
# told that the header's macros and time stamps may be taken as they are;
# without this every batch would miss the cache.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# mold, else gold: both link these programs several times faster than the
# default linker, which matters once per test program and benchmark.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold VELMOR_LINKER_MOLD)
if(VELMOR_LINKER_MOLD)
  add_link_options(-fuse-ld=mold)
else()
  check_linker_flag(CXX -fuse-ld=gold VELMOR_LINKER_GOLD)
  if(VELMOR_LINKER_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()
