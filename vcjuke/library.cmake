# Media library, playlists and the chat command interpreter.
find_package(Boost 1.81 REQUIRED COMPONENTS url)

target_sources(vcjuke_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/chat_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat_interpreter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playlists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_case.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url_check.cpp)
target_link_libraries(vcjuke_core PUBLIC vcjuke_decoder Boost::url)

if(HW_BUILD_TESTS)
  add_executable(vcjuke_library_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/core/test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/library/chat_interpreter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/library/media_fixtures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/library/media_library_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/library/playlists_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/library/text_test.cpp)
  target_include_directories(vcjuke_library_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_link_libraries(vcjuke_library_tests PRIVATE vcjuke_test_support vcjuke_core GTest::gmock GTest::gtest_main)
  target_compile_definitions(vcjuke_library_tests PRIVATE VCJUKE_BINARY="$<TARGET_FILE:vcjuke>")
  add_dependencies(vcjuke_library_tests vcjuke)
  gtest_discover_tests(vcjuke_library_tests TEST_PREFIX "library." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)

  # Chat commands end to end through the stand-in client (free ports).
  if(TARGET vcjuke_clientlink_test_support)
    add_executable(vcjuke_chat_standin_tests
      ${CMAKE_CURRENT_LIST_DIR}/tests/core/test_support.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/library/media_fixtures.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/library/chat_standin_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/library/tts_fixture.cpp)
    target_include_directories(vcjuke_chat_standin_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
    target_link_libraries(vcjuke_chat_standin_tests PRIVATE vcjuke_test_support vcjuke_clientlink_test_support
      GTest::gmock GTest::gtest_main)
    target_compile_definitions(vcjuke_chat_standin_tests PRIVATE
      VCJUKE_BINARY="$<TARGET_FILE:vcjuke>")
    add_dependencies(vcjuke_chat_standin_tests vcjuke hw3client-standin castlink_plugin)
    gtest_discover_tests(vcjuke_chat_standin_tests TEST_PREFIX "library.standin."
      DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endif()
