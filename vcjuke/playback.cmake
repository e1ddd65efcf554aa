# Playback: the mixer of each instance, the audio framing to the plug-in,
# playback control, announcements and the FFmpeg start-up hooks.
find_package(Boost 1.81 REQUIRED)

target_sources(vcjuke_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/announcement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_framing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/internal_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mix_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_title.cpp)
# The mix must come out bit for bit the same on every build.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/mixing.cpp ${CMAKE_CURRENT_LIST_DIR}/mix_loop.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
target_link_libraries(vcjuke_core PUBLIC vcjuke_decoder vcjuke_opus Boost::headers)

if(HW_BUILD_TESTS)
  pkg_check_modules(MIXER_TEST_OPUS REQUIRED IMPORTED_TARGET opus)
  add_executable(vcjuke_mixer_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/mixer/test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mixer/mixing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mixer/audio_framing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mixer/stream_title_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mixer/mix_loop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mixer/mix_loop_decoder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mixer/tick_allocation_test.cpp)
  target_link_libraries(vcjuke_mixer_tests PRIVATE vcjuke_core vcjuke_test_support PkgConfig::MIXER_TEST_OPUS
    GTest::gtest_main)
  gtest_discover_tests(vcjuke_mixer_tests TEST_PREFIX "mixer." DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60)
endif()

if(HW_BUILD_TESTS)
  add_executable(vcjuke_playback_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/core/test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/playback/playback_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/playback/announcement_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/playback/playback_test.cpp)
  target_link_libraries(vcjuke_playback_tests PRIVATE vcjuke_test_support vcjuke_core GTest::gtest_main)
  target_compile_definitions(vcjuke_playback_tests PRIVATE VCJUKE_BINARY="$<TARGET_FILE:vcjuke>")
  gtest_discover_tests(vcjuke_playback_tests TEST_PREFIX "playback." DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60)

  # Starts the bot, whose first instance and web server take fixed ports.
  add_executable(vcjuke_playback_startup_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/core/test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/playback/ffmpeg_report_test.cpp)
  target_link_libraries(vcjuke_playback_startup_tests PRIVATE vcjuke_test_support vcjuke_core GTest::gtest_main)
  target_compile_definitions(vcjuke_playback_startup_tests PRIVATE
    VCJUKE_BINARY="$<TARGET_FILE:vcjuke>")
  add_dependencies(vcjuke_playback_startup_tests vcjuke)
  gtest_discover_tests(vcjuke_playback_startup_tests TEST_PREFIX "playback." DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60 RESOURCE_LOCK fixed_ports)
endif()

if(HW_BUILD_TESTS)
  # End to end through the stand-in client and its plug-in.
  add_executable(vcjuke_playback_standin_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/core/test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/playback/standin_pcm_test.cpp)
  target_link_libraries(vcjuke_playback_standin_tests PRIVATE vcjuke_test_support vcjuke_clientlink_test_support
    GTest::gtest_main)
  target_compile_definitions(vcjuke_playback_standin_tests PRIVATE
    VCJUKE_BINARY="$<TARGET_FILE:vcjuke>")
  add_dependencies(vcjuke_playback_standin_tests hw3client-standin castlink_plugin)
  gtest_discover_tests(vcjuke_playback_standin_tests TEST_PREFIX "playback." DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60)
endif()
