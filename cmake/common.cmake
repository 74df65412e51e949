# What every build of the plug-in shares, for Linux and Windows alike: the
# warning flags, the nanopb encoder table generated from the schema, and the
# sources that are the same on every system.

# Warnings are errors in the project's own builds (its scripts and CI turn
# this on), not in a packager's, whose compiler may warn differently.
option(TELVANE_WERROR "Treat warnings as errors" OFF)
set(TELVANE_WARNINGS -Wall -Wextra -Wpedantic)
if(TELVANE_WERROR)
  list(APPEND TELVANE_WARNINGS -Werror)
  # GCC 12 reports a false -Wrestrict in inlined string concatenation at -O3.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND TELVANE_WARNINGS -Wno-error=restrict)
  endif()
endif()

find_program(NANOPB_GENERATOR nanopb_generator.py REQUIRED)
set(GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${GEN_DIR}/nanopb)
add_custom_command(
  OUTPUT ${GEN_DIR}/nanopb/monitoring.pb.c ${GEN_DIR}/nanopb/monitoring.pb.h
  COMMAND ${NANOPB_GENERATOR} -q -D ${GEN_DIR}/nanopb -I ${CMAKE_SOURCE_DIR}/proto monitoring.proto
  DEPENDS ${CMAKE_SOURCE_DIR}/proto/monitoring.proto
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/proto
  COMMENT "nanopb: monitoring.proto")

# Every system adds its own tinycthread_, os_ and rdkapi_ file.
set(TELVANE_SHARED_SOURCES
  platform/tinycthread.cpp
  platform/platform.cpp
  platform/diag.cpp
  interceptor/rdkapi.cpp
  interceptor/ic_config.cpp
  interceptor/qvic.cpp
  interceptor/publish.cpp
  metrics/recording.cpp
  proto/pb_glue.cpp
  metrics/timebucket.cpp
  metrics/lathist.cpp
  metrics/tp.cpp
  metrics/tpindex.cpp
  ${GEN_DIR}/nanopb/monitoring.pb.c)
