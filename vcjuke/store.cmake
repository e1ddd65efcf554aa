# Databases, client identities and the shared primitives (channels, timers,
# child processes, the plug-in HTTP client), all part of vcjuke_core.

find_package(PkgConfig REQUIRED)
pkg_check_modules(VCJUKE_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)

target_sources(vcjuke_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_uri.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_statement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bot_schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/oneshot_timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_http_client.cpp
)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
target_link_libraries(vcjuke_core PUBLIC PkgConfig::VCJUKE_SQLITE3 OpenSSL::Crypto CURL::libcurl)

if(HW_BUILD_TESTS)
  add_executable(vcjuke_store_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/store/test_dir.h
    ${CMAKE_CURRENT_LIST_DIR}/tests/store/db_time_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/store/db_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/store/bot_schema_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/store/identity_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/store/bounded_channel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/store/oneshot_timer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/store/child_process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/store/plugin_http_client_test.cpp
  )
  find_package(Boost 1.81 REQUIRED)
  target_link_libraries(vcjuke_store_tests PRIVATE vcjuke_core vcjuke_test_support GTest::gtest_main Boost::headers)
  gtest_discover_tests(vcjuke_store_tests DISCOVERY_TIMEOUT 30)
endif()
