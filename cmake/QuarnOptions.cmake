# Compiler launcher, warnings and sanitizer flags shared by every target.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Path-independent hits: CI builds a fresh clone in another folder on the same machine.
  # The sloppiness lets ccache cache files built on a precompiled header (and the headers themselves).
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_SOURCE_DIR}/cmake/ccache_launcher.sh ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

# The linker: mold where installed (it links the large test programs in a fraction of ld.bfd's time),
# else lld, else the compiler's default. QUARN_LINKER=default keeps the default.
set(QUARN_LINKER "auto" CACHE STRING "Linker for -fuse-ld: auto, mold, lld or default")
if(QUARN_LINKER STREQUAL "auto")
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    check_linker_flag(CXX -fuse-ld=${linker} QUARN_HAVE_LD_${linker})
    if(QUARN_HAVE_LD_${linker})
      add_link_options(-fuse-ld=${linker})
      break()
    endif()
  endforeach()
elseif(NOT QUARN_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${QUARN_LINKER})
endif()

set(QUARN_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(QUARN_WERROR)
  list(APPEND QUARN_WARNINGS -Werror)
endif()

if(QUARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUARN_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(QUARN_BUILD_TESTS OFF CACHE BOOL "" FORCE)
elseif(QUARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
