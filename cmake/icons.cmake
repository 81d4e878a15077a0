# The window icon's PNGs, compiled into the executable as byte arrays.
set(quen_icon_sizes 256 64 32)
set(quen_icons_cpp ${CMAKE_BINARY_DIR}/generated/icons.cpp)
set(quen_icon_sources)
foreach(size ${quen_icon_sizes})
  list(APPEND quen_icon_sources ${CMAKE_SOURCE_DIR}/icons/quen-${size}.png)
endforeach()
add_custom_command(
  OUTPUT ${quen_icons_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${quen_icons_cpp} "-DSIZES=${quen_icon_sizes}"
          -DDIR=${CMAKE_SOURCE_DIR}/icons -P ${CMAKE_SOURCE_DIR}/cmake/embed_icons.cmake
  DEPENDS ${quen_icon_sources} ${CMAKE_SOURCE_DIR}/cmake/embed_icons.cmake
  COMMENT "Embedding the window icons" VERBATIM)
add_library(quen_icons STATIC ${quen_icons_cpp})
target_link_libraries(quen_icons PUBLIC quen_base)
