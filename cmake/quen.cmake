# Shared compile settings for every target of the project.
add_library(quen_flags INTERFACE)
target_include_directories(quen_flags INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(quen_flags INTERFACE -Wall -Wextra -Wpedantic)
target_link_libraries(quen_flags INTERFACE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(quen_flags INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  QUEN_VERSION="${PROJECT_VERSION}")

# A compiler cache shared between clones: paths under the source folder are hashed relative
# to it, and the working folder is left out of the hash.
find_program(QUEN_CCACHE ccache)
if(QUEN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(quen_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_MAXSIZE=12G ${QUEN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${quen_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${quen_launcher})
endif()

# The paths tests/support/test_paths.hpp declares, in the one source that differs between
# clones. Called once every target is known: program paths come from generator expressions.
function(quen_add_test_paths)
  set(dir ${CMAKE_BINARY_DIR}/generated/test_paths)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/test_paths.cpp.in ${dir}/quen_test_paths.cpp.in @ONLY)
  file(GENERATE OUTPUT ${dir}/quen_test_paths.cpp INPUT ${dir}/quen_test_paths.cpp.in)
  add_library(quen_test_paths STATIC ${dir}/quen_test_paths.cpp)
  target_include_directories(quen_test_paths PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# While several people edit the tree at once, QUEN_DEV_TOLERANT=1 skips a target whose
# sources are not all written yet instead of failing the whole configure.
function(quen_sources_ready out)
  set(${out} TRUE PARENT_SCOPE)
  if(NOT "$ENV{QUEN_DEV_TOLERANT}" STREQUAL "1")
    return()
  endif()
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(WARNING "skipping a target: ${src} is missing")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# quen_add_module(<area> SOURCES <files…> [DEPS <targets…>])
# Adds the static library quen_<area>, part of quen_core.
function(quen_add_module area)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  quen_sources_ready(ready ${M_SOURCES})
  if(NOT ready)
    return()
  endif()
  add_library(quen_${area} STATIC ${M_SOURCES})
  target_link_libraries(quen_${area} PUBLIC quen_flags ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUEN_MODULES quen_${area})
endfunction()

# quen_add_test(<area> SOURCES <files…> [DEPS <targets…>])
# Adds the GoogleTest program test_<area>, its cases discovered by CTest.
function(quen_add_test area)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  quen_sources_ready(ready ${T_SOURCES})
  if(NOT ready)
    return()
  endif()
  add_executable(test_${area} ${T_SOURCES})
  target_link_libraries(test_${area} PRIVATE quen_flags ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(test_${area} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(test_${area} PRIVATE quen_test_paths)
  # The sanitized image and index tests need 20 s of a core alone; on two cores beside a full
  # run they took over two minutes.
  set(props TIMEOUT 300)
  if(QUEN_SANITIZE_THREAD)
    # Judges only our own code: see tests/tsan.supp.
    list(APPEND props ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp report_signal_unsafe=0")
  endif()
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
