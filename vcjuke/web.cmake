# HTTP(S) server plumbing, replies, content types and file serving.
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

target_sources(vcjuke_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/content_sniff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedded_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gzip_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_body.cpp
)
target_link_libraries(vcjuke_core PUBLIC vcjuke_router vcjuke_jsonex Boost::headers OpenSSL::SSL
  OpenSSL::Crypto ZLIB::ZLIB)

# Build tool and function that compile a directory's files into a target,
# gzip-stored:
#   vcjuke_embed_directory(<target> <function> <dir>)
# defines std::span<const vcjuke::EmbeddedFile> <function>() in <target>.
add_executable(vcjuke_embed_files ${CMAKE_CURRENT_LIST_DIR}/embed_files_tool.cpp)
target_link_libraries(vcjuke_embed_files PRIVATE ZLIB::ZLIB)

function(vcjuke_embed_directory target function dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  list(SORT files)
  set(inputs)
  foreach(f IN LISTS files)
    list(APPEND inputs ${dir}/${f})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${function}_embedded.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND vcjuke_embed_files ${out} ${function} ${dir} ${files}
    DEPENDS vcjuke_embed_files ${inputs}
    COMMENT "Embedding the files of ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

if(HW_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/web ${CMAKE_CURRENT_BINARY_DIR}/tests/web)
endif()
