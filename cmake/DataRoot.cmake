# Stages the program's data folder in the build tree: <build>/share/morcela holds
# resources/ and themes/ (links to the sources) and locale/ (compiled catalogues),
# the same layout as an installed <prefix>/share/morcela.
set(MORCELA_DATA_ROOT ${PROJECT_BINARY_DIR}/share/morcela)
file(MAKE_DIRECTORY ${MORCELA_DATA_ROOT})
foreach(dir resources themes)
  if(NOT EXISTS ${MORCELA_DATA_ROOT}/${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${MORCELA_DATA_ROOT}/${dir} SYMBOLIC)
  endif()
endforeach()
# Marks a data folder that belongs to a build tree rather than an installation.
file(WRITE ${MORCELA_DATA_ROOT}/.source-build "${PROJECT_SOURCE_DIR}\n")

include(GNUInstallDirs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources ${PROJECT_SOURCE_DIR}/themes
        DESTINATION ${CMAKE_INSTALL_DATADIR}/morcela)
