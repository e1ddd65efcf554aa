# Web routes that need bots, users and tokens: the route table, the
# authentication wrappers, the account routes, the server entry and the
# browser application's built-in files (vcjuke/web/).
target_sources(vcjuke_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/account_routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/route_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serve_http.cpp
)
vcjuke_embed_directory(vcjuke_core VcjukeBuiltInUiFiles ${CMAKE_CURRENT_LIST_DIR}/web/dist)

if(HW_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests/routes ${CMAKE_CURRENT_BINARY_DIR}/tests/routes)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests/e2e/browser ${CMAKE_CURRENT_BINARY_DIR}/tests/e2e/browser)
endif()
