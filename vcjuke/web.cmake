# HTTP(S) server plumbing, replies, content types and file serving.
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

target_sources(vcjuke_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/content_sniff.cpp
)
target_link_libraries(vcjuke_core PUBLIC vcjuke_router vcjuke_jsonex Boost::headers OpenSSL::SSL
  OpenSSL::Crypto ZLIB::ZLIB)

if(HW_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/web ${CMAKE_CURRENT_BINARY_DIR}/tests/web)
endif()
