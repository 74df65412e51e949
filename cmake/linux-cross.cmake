# A Linux build for another CPU (cmake/aarch64-linux-gnu.cmake): the
# plug-in as the native build makes it, and the tests that scripts/test-arm64
# runs under emulation, declared as tests/CMakeLists.txt declares them. The
# tools, benchmarks and test hosts need libraries and programs of the
# host's only and are left out.
find_package(GTest REQUIRED)
pkg_check_modules(RDKAFKAXX REQUIRED IMPORTED_TARGET rdkafka++)
enable_testing()

set(TESTS_DIR ${CMAKE_SOURCE_DIR}/tests)
set(PLUGIN_PATH $<TARGET_FILE:telvane>)

function(telvane_cross_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE telvane_internal GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${TESTS_DIR})
  target_compile_options(${name} PRIVATE ${TELVANE_WARNINGS})
  target_compile_definitions(${name} PRIVATE TELVANE_PLUGIN_PATH="${PLUGIN_PATH}")
  add_dependencies(${name} telvane)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
endfunction()

# Platform, configuration, the interceptor, encoding and metrics.
telvane_cross_test(tinycthread_test ${TESTS_DIR}/platform/tinycthread_test.cpp)
telvane_cross_test(platform_test ${TESTS_DIR}/platform/platform_test.cpp)
telvane_cross_test(ic_config_test ${TESTS_DIR}/interceptor/ic_config_test.cpp)
target_link_libraries(ic_config_test PRIVATE PkgConfig::RDKAFKAXX)
telvane_cross_test(rdkapi_test ${TESTS_DIR}/interceptor/rdkapi_test.cpp)
telvane_cross_test(qvic_test ${TESTS_DIR}/interceptor/qvic_test.cpp)
telvane_cross_test(publish_test ${TESTS_DIR}/interceptor/publish_test.cpp)
add_custom_command(
  OUTPUT ${GEN_DIR}/cpp/monitoring_v1.pb.cc ${GEN_DIR}/cpp/monitoring_v1.pb.h
  COMMAND protobuf::protoc --cpp_out=${GEN_DIR}/cpp -I ${TESTS_DIR}/proto
          ${TESTS_DIR}/proto/monitoring_v1.proto
  DEPENDS ${TESTS_DIR}/proto/monitoring_v1.proto
  COMMENT "protoc: monitoring_v1.proto")
telvane_cross_test(pb_glue_test ${TESTS_DIR}/proto/pb_glue_test.cpp ${GEN_DIR}/cpp/monitoring_v1.pb.cc)
telvane_cross_test(timebucket_test ${TESTS_DIR}/metrics/timebucket_test.cpp)
telvane_cross_test(tp_test ${TESTS_DIR}/metrics/tp_test.cpp)
telvane_cross_test(lathist_test ${TESTS_DIR}/metrics/lathist_test.cpp)
telvane_cross_test(tpindex_test ${TESTS_DIR}/metrics/tpindex_test.cpp)
telvane_cross_test(recording_test ${TESTS_DIR}/metrics/recording_test.cpp)
telvane_cross_test(recording_model_test ${TESTS_DIR}/metrics/recording_model_test.cpp)
foreach(t pb_glue_test publish_test recording_test recording_model_test)
  target_link_libraries(${t} PRIVATE monitoring_ref)
endforeach()

# The exported symbols, checked as on the native build.
add_test(NAME exported_symbols
  COMMAND ${TESTS_DIR}/interceptor/exported_symbols.sh ${PLUGIN_PATH})

# End to end on the mock cluster: a producer and a consumer that load the
# plug-in through plugin.library.paths, their records against their own
# counts.
add_executable(plugin_test ${TESTS_DIR}/integration/plugin_test.cpp)
target_link_libraries(plugin_test PRIVATE monitoring_ref PkgConfig::RDKAFKA GTest::gtest GTest::gtest_main)
target_include_directories(plugin_test PRIVATE ${TESTS_DIR} ${CMAKE_SOURCE_DIR})
target_compile_options(plugin_test PRIVATE ${TELVANE_WARNINGS})
target_compile_definitions(plugin_test PRIVATE TELVANE_PLUGIN_PATH="${PLUGIN_PATH}"
  TELVANE_BUILD_DIR="${CMAKE_BINARY_DIR}" TELVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(plugin_test telvane)
add_test(NAME plugin_e2e COMMAND plugin_test --gtest_brief=1
  --gtest_filter=plugin.producer_records_match_deliveries:plugin.consumer_records_match_consumption)
