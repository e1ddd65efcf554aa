# Client link: the client process of each instance, the plug-in channel
# (requests, events, datagram socket) and the VNC server of the client screen.

target_sources(vcjuke_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/client_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connect_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udp_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vnc_server.cpp)

if(HW_BUILD_TESTS)
  add_library(vcjuke_clientlink_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/tests/clientlink/standin_support.cpp)
  target_link_libraries(vcjuke_clientlink_test_support PUBLIC vcjuke_core vcjuke_test_support)
  target_include_directories(vcjuke_clientlink_test_support PUBLIC
    ${CMAKE_CURRENT_LIST_DIR}/tests/clientlink)
  target_compile_definitions(vcjuke_clientlink_test_support PUBLIC
    STANDIN_CLIENT="$<TARGET_FILE:hw3client-standin>")

  # In process: the pure parts, and one instance against a stand-in client on
  # a free port.
  add_executable(vcjuke_clientlink_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/clientlink/client_start_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/clientlink/plugin_channel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/clientlink/instance_link_test.cpp)
  target_link_libraries(vcjuke_clientlink_tests PRIVATE vcjuke_clientlink_test_support
    GTest::gmock GTest::gtest_main)
  add_dependencies(vcjuke_clientlink_tests hw3client-standin castlink_plugin)
  gtest_discover_tests(vcjuke_clientlink_tests TEST_PREFIX "clientlink." DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60)
endif()

if(HW_BUILD_TESTS)
  # End to end: the real program with the stand-in as its client. The runs
  # build on each other (first run, restart, shutdown) and use the fixed
  # plug-in port 8556, so the program runs as one test.
  add_executable(vcjuke_clientlink_e2e_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/clientlink/bot_client_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/core/test_support.cpp)
  target_link_libraries(vcjuke_clientlink_e2e_tests PRIVATE vcjuke_test_support vcjuke_clientlink_test_support
    GTest::gmock GTest::gtest_main)
  target_include_directories(vcjuke_clientlink_e2e_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/tests/core)
  target_compile_definitions(vcjuke_clientlink_e2e_tests PRIVATE
    VCJUKE_BINARY="$<TARGET_FILE:vcjuke>")
  add_dependencies(vcjuke_clientlink_e2e_tests vcjuke hw3client-standin castlink_plugin)
  add_test(NAME clientlink.BotWithStandinClient COMMAND vcjuke_clientlink_e2e_tests)
  set_tests_properties(clientlink.BotWithStandinClient PROPERTIES
    RESOURCE_LOCK fixed_ports TIMEOUT 120)
endif()
