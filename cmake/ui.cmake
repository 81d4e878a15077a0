# The page: Vite builds ui/ into ui/dist, tools/gen-assets.mjs turns that into the
# Brotli-compressed stored-file table, compiled into quen_ui_assets.

# Script mode (run by the build below): refuse to build the page without its packages.
if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${QUEN_UI_DIR}/node_modules/.bin/vite" OR
     NOT EXISTS "${QUEN_UI_DIR}/node_modules/subset-font/package.json")
    message(FATAL_ERROR "${QUEN_UI_DIR}/node_modules is missing or incomplete: run scripts/setup")
  endif()
  return()
endif()

# scripts/setup installs a newer Node under tools/node when the system's is too old.
find_program(QUEN_NODE node HINTS ${CMAKE_SOURCE_DIR}/tools/node/node_modules/.bin REQUIRED)
find_program(QUEN_NPM npm REQUIRED)
execute_process(COMMAND ${QUEN_NODE} --version OUTPUT_VARIABLE quen_node_version
  OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^v" "" quen_node_version "${quen_node_version}")
if(quen_node_version VERSION_LESS 20.19)
  message(FATAL_ERROR "${QUEN_NODE} is Node ${quen_node_version}; the page's tools need 20.19 "
    "or later: run scripts/setup")
endif()
# npm runs a package's tools with the first node on PATH: this one.
get_filename_component(quen_node_dir ${QUEN_NODE} DIRECTORY)
set(QUEN_NODE_PATH "PATH=path_list_prepend:${quen_node_dir}")
set(QUEN_WITH_NODE ${CMAKE_COMMAND} -E env --modify ${QUEN_NODE_PATH})

set(quen_ui_dir ${CMAKE_SOURCE_DIR}/ui)
set(quen_stored_files ${CMAKE_BINARY_DIR}/generated/stored_files.cpp)
# Each build folder builds the page into its own output, so two build trees never race on ui/dist.
set(quen_ui_dist ${CMAKE_BINARY_DIR}/generated/ui-dist)

file(GLOB_RECURSE quen_ui_inputs CONFIGURE_DEPENDS
  ${quen_ui_dir}/src/* ${quen_ui_dir}/public/*)
list(APPEND quen_ui_inputs
  ${quen_ui_dir}/index.html
  ${quen_ui_dir}/package.json
  ${quen_ui_dir}/package-lock.json
  ${quen_ui_dir}/vite.config.ts
  ${quen_ui_dir}/svelte.config.js
  ${quen_ui_dir}/tsconfig.json
  ${CMAKE_SOURCE_DIR}/share/media-endings.json
  ${CMAKE_SOURCE_DIR}/tools/gen-assets.mjs)

add_custom_command(
  OUTPUT ${quen_stored_files}
  COMMAND ${CMAKE_COMMAND} -DQUEN_UI_DIR=${quen_ui_dir} -P ${CMAKE_CURRENT_LIST_FILE}
  COMMAND ${QUEN_WITH_NODE} ${QUEN_NPM} run --silent build -- --outDir ${quen_ui_dist} --emptyOutDir
  COMMAND ${QUEN_NODE} ${CMAKE_SOURCE_DIR}/tools/gen-assets.mjs
          --dist ${quen_ui_dist} --out ${quen_stored_files}
  WORKING_DIRECTORY ${quen_ui_dir}
  DEPENDS ${quen_ui_inputs}
  COMMENT "Building the page and its stored-file table"
  VERBATIM)

add_library(quen_ui_assets STATIC ${quen_stored_files})
target_link_libraries(quen_ui_assets PUBLIC quen_flags)
