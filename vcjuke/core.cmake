# The bot's own code (subsystems 1 to 4 at the top level of vcjuke/) is one
# static library, vcjuke_core, linked by the executable and by the tests.
# Each module group adds its sources and tests from its own list file.
add_library(vcjuke_core STATIC)
target_include_directories(vcjuke_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vcjuke_core PUBLIC Threads::Threads)

include(${CMAKE_CURRENT_SOURCE_DIR}/startup.cmake OPTIONAL)   # start-up, config, logs, bots, instances, users
include(${CMAKE_CURRENT_SOURCE_DIR}/store.cmake OPTIONAL)     # databases, identities, shared primitives
include(${CMAKE_CURRENT_SOURCE_DIR}/web.cmake OPTIONAL)       # HTTP server plumbing, replies, file serving
