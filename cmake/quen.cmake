# Shared compile settings for every target of the project.
add_library(quen_base INTERFACE)
target_include_directories(quen_base INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(quen_base INTERFACE -Wall -Wextra -Wpedantic)
target_link_libraries(quen_base INTERFACE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(quen_base INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  QUEN_VERSION="${PROJECT_VERSION}" QUEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# quen_add_module(<area> SOURCES <files…> [DEPS <targets…>])
# Adds the static library quen_<area>, part of quen_core.
function(quen_add_module area)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quen_${area} STATIC ${M_SOURCES})
  target_link_libraries(quen_${area} PUBLIC quen_base ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUEN_MODULES quen_${area})
endfunction()

# quen_add_test(<area> SOURCES <files…> [DEPS <targets…>])
# Adds the GoogleTest program test_<area>, its cases discovered by CTest.
function(quen_add_test area)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${area} ${T_SOURCES})
  target_link_libraries(test_${area} PRIVATE quen_base ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${area} PRIVATE QUEN_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
