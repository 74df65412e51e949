# The Windows build: telvane.dll and the platform tests, cross-compiled.
# Nothing of the host's libraries is used: librdkafka's headers are copied
# in (the DLL resolves librdkafka from its caller at run time), nanopb's
# runtime is compiled from its source (TELVANE_NANOPB_SOURCE_DIR, which
# scripts/test-windows fetches), GoogleTest from Debian's source of it.
set(TELVANE_NANOPB_SOURCE_DIR "" CACHE PATH "nanopb 0.4.7 source tree")
if(NOT EXISTS "${TELVANE_NANOPB_SOURCE_DIR}/pb_encode.c")
  message(FATAL_ERROR "TELVANE_NANOPB_SOURCE_DIR must name nanopb's source (scripts/test-windows fetches it)")
endif()
# Static runtime: the DLL needs no DLL but the system's.
set(WIN_STATIC -static -static-libgcc -static-libstdc++)

file(MAKE_DIRECTORY ${GEN_DIR}/include/librdkafka)
file(COPY /usr/include/librdkafka/rdkafka.h DESTINATION ${GEN_DIR}/include/librdkafka)

add_library(win_platform STATIC
  platform/tinycthread.cpp
  platform/tinycthread_win.cpp
  platform/platform.cpp
  platform/os_win.cpp)
target_include_directories(win_platform PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(win_platform PRIVATE ${TELVANE_WARNINGS})
target_link_libraries(win_platform PUBLIC ole32 bcrypt)

# The shared sources but the platform's, which come with win_platform.
set(DLL_SOURCES ${TELVANE_SHARED_SOURCES})
list(REMOVE_ITEM DLL_SOURCES platform/tinycthread.cpp platform/platform.cpp)
add_library(telvane SHARED ${DLL_SOURCES}
  interceptor/rdkapi_win.cpp
  ${TELVANE_NANOPB_SOURCE_DIR}/pb_common.c
  ${TELVANE_NANOPB_SOURCE_DIR}/pb_encode.c)
target_include_directories(telvane PRIVATE ${CMAKE_SOURCE_DIR} ${GEN_DIR} ${GEN_DIR}/include
  ${TELVANE_NANOPB_SOURCE_DIR})
target_compile_options(telvane PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${TELVANE_WARNINGS} -fno-exceptions -fno-rtti>)
target_link_libraries(telvane PRIVATE win_platform ${WIN_STATIC})
set_target_properties(telvane PROPERTIES PREFIX "" OUTPUT_NAME telvane
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# GoogleTest from Debian's source package of it.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

foreach(t tinycthread_test platform_test)
  add_executable(${t} tests/platform/${t}.cpp)
  target_link_libraries(${t} PRIVATE win_platform gtest gtest_main ${WIN_STATIC})
  target_compile_options(${t} PRIVATE ${TELVANE_WARNINGS})
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endforeach()

# End to end, when a Windows build of librdkafka is given (scripts/test-windows
# builds one from the source node-rdkafka carries): a producer on the mock
# cluster with telvane.dll loaded through plugin.library.paths.
set(TELVANE_WIN_RDKAFKA "" CACHE PATH "Windows build of librdkafka (librdkafka.dll and its import library)")
if(TELVANE_WIN_RDKAFKA)
  file(COPY /usr/include/librdkafka/rdkafka_mock.h DESTINATION ${GEN_DIR}/include/librdkafka)
  add_executable(e2e_windows tests/windows/e2e_windows.cpp)
  target_include_directories(e2e_windows PRIVATE ${GEN_DIR}/include)
  target_link_libraries(e2e_windows PRIVATE ${TELVANE_WIN_RDKAFKA}/librdkafka.dll.a ${WIN_STATIC})
  target_compile_options(e2e_windows PRIVATE ${TELVANE_WARNINGS})
  set_target_properties(e2e_windows PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
