# The icon: drawn once as icons/quen.svg, rendered at the hicolor theme's usual sizes with
# librsvg's rsvg-convert. The PNGs and the SVG are compiled into the executable as byte arrays
# (the window's icon and the per-user entry's icons) and installed into the hicolor theme.
find_program(QUEN_RSVG_CONVERT rsvg-convert REQUIRED)
set(quen_icon_svg ${CMAKE_SOURCE_DIR}/icons/quen.svg)
set(quen_icon_sizes 16 22 24 32 48 64 128 256 512)
set(quen_icon_dir ${CMAKE_BINARY_DIR}/generated/icons)
set(quen_icon_pngs)
foreach(size ${quen_icon_sizes})
  set(png ${quen_icon_dir}/quen-${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${quen_icon_dir}
    COMMAND ${QUEN_RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${quen_icon_svg}
    DEPENDS ${quen_icon_svg}
    COMMENT "Rendering the ${size} px icon" VERBATIM)
  list(APPEND quen_icon_pngs ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME net.tarnwick.quen.png)
endforeach()
install(FILES ${quen_icon_svg} DESTINATION share/icons/hicolor/scalable/apps
        RENAME net.tarnwick.quen.svg)

set(quen_icons_cpp ${CMAKE_BINARY_DIR}/generated/icons.cpp)
add_custom_command(
  OUTPUT ${quen_icons_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${quen_icons_cpp} "-DSIZES=${quen_icon_sizes}"
          -DDIR=${quen_icon_dir} -DSVG=${quen_icon_svg} -P ${CMAKE_SOURCE_DIR}/cmake/embed_icons.cmake
  DEPENDS ${quen_icon_pngs} ${quen_icon_svg} ${CMAKE_SOURCE_DIR}/cmake/embed_icons.cmake
  COMMENT "Embedding the icons" VERBATIM)
add_library(quen_icons STATIC ${quen_icons_cpp})
target_link_libraries(quen_icons PUBLIC quen_flags)
