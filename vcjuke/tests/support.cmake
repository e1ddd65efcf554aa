# Helpers shared by the bot's test suites: temporary directories, whole-file
# helpers and polling. Each suite keeps its own specialised fixtures.
if(HW_BUILD_TESTS)
  add_library(vcjuke_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/temp_dir.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/wait_until.cpp)
  target_include_directories(vcjuke_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()
