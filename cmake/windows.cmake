# The Windows build: telvane.dll and the platform tests, cross-compiled.
# Nothing of the host's libraries is used: librdkafka's headers are copied
# in (the DLL resolves librdkafka from its caller at run time), nanopb's
# runtime is compiled from its source (TELVANE_NANOPB_SOURCE_DIR, which
# scripts/test-windows fetches), GoogleTest from Debian's source of it
# (tests/windows/). The plug-in's target is the one CMakeLists.txt makes,
# from these sources.
set(TELVANE_NANOPB_SOURCE_DIR "" CACHE PATH "nanopb 0.4.7 source tree")
if(NOT EXISTS "${TELVANE_NANOPB_SOURCE_DIR}/pb_encode.c")
  message(FATAL_ERROR "TELVANE_NANOPB_SOURCE_DIR must name nanopb's source (scripts/test-windows fetches it)")
endif()
# Static runtime: the DLL needs no DLL but the system's.
set(WIN_STATIC -static -static-libgcc -static-libstdc++)

file(MAKE_DIRECTORY ${GEN_DIR}/include/librdkafka)
file(COPY /usr/include/librdkafka/rdkafka.h DESTINATION ${GEN_DIR}/include/librdkafka)

set(TELVANE_OS_SOURCES
  platform/tinycthread_win.cpp
  platform/os_win.cpp
  interceptor/rdkapi_win.cpp
  ${TELVANE_NANOPB_SOURCE_DIR}/pb_common.c
  ${TELVANE_NANOPB_SOURCE_DIR}/pb_encode.c)
set(TELVANE_OS_INCLUDES ${GEN_DIR}/include ${TELVANE_NANOPB_SOURCE_DIR})
set(TELVANE_OS_LIBS ole32 bcrypt)
# nanopb's runtime, compiled here from its source, is not held to our
# warnings.
set(TELVANE_C_WARNINGS "")
