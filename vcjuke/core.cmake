# The bot's own code (subsystems 1 to 4 at the top level of vcjuke/) is one
# static library, vcjuke_core, linked by the executable and by the tests.
# Each module group adds its sources and tests from its own list file.
set(_vcjuke_module_lists startup store web tokens playback clientlink library routes)
set(_vcjuke_has_modules OFF)
foreach(list ${_vcjuke_module_lists})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${list}.cmake)
    set(_vcjuke_has_modules ON)
  endif()
endforeach()

if(_vcjuke_has_modules)
  add_library(vcjuke_core STATIC)
  target_include_directories(vcjuke_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(vcjuke_core PUBLIC Threads::Threads)
  include(${CMAKE_CURRENT_SOURCE_DIR}/tests/support.cmake)
  # startup: start-up, config, logs, bots, instances, users
  # store:   databases, identities, shared primitives
  # web:     HTTP server plumbing, replies, file serving
  # tokens:  session, transit and admin tokens
  # playback: mixer, audio framing, playback control
  # clientlink: client process, plug-in channel, VNC
  # library: media library, playlists, chat commands
  # routes:  web routes that need bots, users and tokens
  foreach(list ${_vcjuke_module_lists})
    include(${CMAKE_CURRENT_SOURCE_DIR}/${list}.cmake OPTIONAL)
  endforeach()
endif()
