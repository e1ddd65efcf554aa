# Start-up, configuration, logs, installation check, bots, instances, users,
# and the start-up boundaries of the subsystems built elsewhere.
pkg_check_modules(VCJUKE_STARTUP_DEPS REQUIRED IMPORTED_TARGET
  tomlplusplus sqlite3 libcrypto uuid)
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.81 REQUIRED)

target_sources(vcjuke_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/bot.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bot_instance.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bot_instances.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bot_users.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/instance_web_stream.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/user.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/config.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/crypto_util.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/global_db.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/global_state.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/install_check.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/multicast_listener.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/music_search.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/profiler.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/radio_directory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/run_sequence.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/search_plugin.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/self_update.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shutdown.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/startup.cpp
)
target_link_libraries(vcjuke_core PUBLIC
  PkgConfig::VCJUKE_STARTUP_DEPS nlohmann_json::nlohmann_json Boost::headers)

add_executable(vcjuke ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(vcjuke PRIVATE vcjuke_core)
set_target_properties(vcjuke PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

if(HW_BUILD_TESTS)
  add_executable(vcjuke_core_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/core/bot_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/core/config_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/core/log_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/core/test_support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/core/run_sequence_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/core/startup_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/core/user_test.cpp
  )
  target_link_libraries(vcjuke_core_tests PRIVATE vcjuke_test_support vcjuke_core GTest::gmock GTest::gtest_main)
  target_compile_definitions(vcjuke_core_tests PRIVATE
    VCJUKE_BINARY="$<TARGET_FILE:vcjuke>")
  add_dependencies(vcjuke_core_tests vcjuke)
  # Bots started by these tests serve the web interface on the default port
  # 8087 and greet the plug-in port 8556.
  gtest_discover_tests(vcjuke_core_tests DISCOVERY_TIMEOUT 60
    PROPERTIES RESOURCE_LOCK fixed_ports)

  # The diagnostic server has a fixed port.
  add_executable(vcjuke_profiler_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/core/profiler_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/core/test_support.cpp
  )
  target_link_libraries(vcjuke_profiler_tests PRIVATE vcjuke_test_support GTest::gmock GTest::gtest_main)
  target_include_directories(vcjuke_profiler_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(vcjuke_profiler_tests PRIVATE
    VCJUKE_BINARY="$<TARGET_FILE:vcjuke>")
  add_dependencies(vcjuke_profiler_tests vcjuke)
  gtest_discover_tests(vcjuke_profiler_tests DISCOVERY_TIMEOUT 60
    PROPERTIES RESOURCE_LOCK fixed_ports)
endif()
