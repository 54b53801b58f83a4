# Renders every picture of the program from its SVG source under resources/icons-src
# into the staged data folder: icons-src/<path>.svg gives resources/<path>.png, and
# icons-src/variants.txt lists extra sizes of one source.
set(MORCELA_PICTURE_SOURCES ${PROJECT_SOURCE_DIR}/resources/icons-src)
set(MORCELA_PICTURE_VARIANTS ${MORCELA_PICTURE_SOURCES}/variants.txt)
file(GLOB_RECURSE _svg_sources CONFIGURE_DEPENDS RELATIVE ${MORCELA_PICTURE_SOURCES}
     ${MORCELA_PICTURE_SOURCES}/*.svg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MORCELA_PICTURE_VARIANTS})

set(_picture_outputs)
set(_picture_depends ${MORCELA_PICTURE_VARIANTS})
foreach(svg IN LISTS _svg_sources)
  string(REGEX REPLACE "\\.svg$" ".png" png ${svg})
  list(APPEND _picture_outputs ${MORCELA_DATA_RESOURCES}/${png})
  list(APPEND _picture_depends ${MORCELA_PICTURE_SOURCES}/${svg})
endforeach()
file(STRINGS ${MORCELA_PICTURE_VARIANTS} _variant_lines REGEX "^[^#]*\\.png")
foreach(line IN LISTS _variant_lines)
  string(REGEX MATCH "^[ \t]*([^ \t]+\\.png)" _ ${line})
  list(APPEND _picture_outputs ${MORCELA_DATA_RESOURCES}/${CMAKE_MATCH_1})
endforeach()

set(_picture_font ${PROJECT_SOURCE_DIR}/resources/fonts/FiraMono-Bold.ttf)
add_custom_command(
  OUTPUT ${_picture_outputs}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:render_pictures> ${MORCELA_PICTURE_SOURCES} ${MORCELA_DATA_RESOURCES}
          --variants ${MORCELA_PICTURE_VARIANTS} --font ${_picture_font}
  DEPENDS render_pictures ${_picture_depends} ${_picture_font}
  COMMENT "Rendering the program's pictures"
  VERBATIM)
add_custom_target(pictures ALL DEPENDS ${_picture_outputs})

# An installed program finds the rendered pictures where the build staged them.
install(DIRECTORY ${MORCELA_DATA_RESOURCES}/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/morcela/resources
        FILES_MATCHING PATTERN "*.png")
