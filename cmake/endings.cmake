# The media endings table is shared with the page, which imports the JSON itself; the backend's
# header is made from it here, and configuring runs again when the table or its tool changes.
set(quen_endings_table ${CMAKE_SOURCE_DIR}/share/media-endings.json)
set(quen_endings_tool ${CMAKE_SOURCE_DIR}/tools/gen_endings.py)
set(quen_generated_include ${CMAKE_BINARY_DIR}/generated/include)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(MAKE_DIRECTORY ${quen_generated_include})
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${quen_endings_tool} ${quen_endings_table}
          ${quen_generated_include}/endings_table.hpp
  RESULT_VARIABLE quen_endings_result)
if(NOT quen_endings_result EQUAL 0)
  message(FATAL_ERROR "share/media-endings.json could not be turned into its header")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quen_endings_table}
  ${quen_endings_tool})
target_include_directories(quen_flags INTERFACE ${quen_generated_include})
