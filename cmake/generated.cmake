# Headers made from the data tables at configure time: configuring runs again when a table or
# its tool changes, and a tool writes a header only when its text changes.
set(quen_generated_include ${CMAKE_BINARY_DIR}/generated/include)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(MAKE_DIRECTORY ${quen_generated_include})
target_include_directories(quen_flags INTERFACE ${quen_generated_include})

# quen_generate(TOOL TABLE OUT): runs tools/TOOL on TABLE (from the source folder) into OUT.
function(quen_generate tool table out)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/${tool} ${CMAKE_SOURCE_DIR}/${table} ${out}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${table} could not be turned into its header")
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${table} ${CMAKE_SOURCE_DIR}/tools/${tool} ${CMAKE_SOURCE_DIR}/tools/gen_table.py)
endfunction()

# The media endings are shared with the page, which imports the JSON itself.
quen_generate(gen_endings.py share/media-endings.json ${quen_generated_include}/endings_table.hpp)
# The commands the page may call: their rows, and each row's body declared in its feature.
quen_generate(gen_commands.py src/commands/commands.json ${quen_generated_include})
