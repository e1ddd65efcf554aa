# HTTP(S) server plumbing, replies, content types and file serving.
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

target_sources(vcjuke_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/content_sniff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gzip_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_body.cpp
)
target_link_libraries(vcjuke_core PUBLIC vcjuke_router vcjuke_jsonex Boost::headers OpenSSL::SSL
  OpenSSL::Crypto ZLIB::ZLIB)

if(HW_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/web ${CMAKE_CURRENT_BINARY_DIR}/tests/web)
endif()
