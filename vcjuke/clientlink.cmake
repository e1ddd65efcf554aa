# Client link: the client process of each instance, the plug-in channel
# (requests, events, datagram socket) and the VNC server of the client screen.

target_sources(vcjuke_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/chat_command_fallback.cpp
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
  target_link_libraries(vcjuke_clientlink_test_support PUBLIC vcjuke_core)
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
