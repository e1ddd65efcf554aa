# Session, transit and admin tokens: pure functions over the secret key, the
# current time and the stored admin digest.
find_package(OpenSSL 3 REQUIRED)
find_package(Snappy REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

target_sources(vcjuke_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/token_encoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_token.cpp
  ${CMAKE_CURRENT_LIST_DIR}/admin_token.cpp)
target_link_libraries(vcjuke_core PUBLIC OpenSSL::Crypto Snappy::snappy
  nlohmann_json::nlohmann_json)

if(HW_BUILD_TESTS)
  add_executable(vcjuke_tokens_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/tokens/test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/tokens/token_encoding_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/tokens/session_token_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/tokens/admin_token_test.cpp)
  target_link_libraries(vcjuke_tokens_tests PRIVATE vcjuke_core vcjuke_test_support GTest::gtest_main)
  gtest_discover_tests(vcjuke_tokens_tests TEST_PREFIX "tokens.")
endif()
