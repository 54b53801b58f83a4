# Stages the program's data folder in the build tree: <build>/share/morcela holds
# themes/ (a link to the sources), resources/ (links to each source entry, plus the
# pictures rendered from resources/icons-src, see Pictures.cmake) and locale/ (compiled
# catalogues), the same layout as an installed <prefix>/share/morcela.
set(MORCELA_DATA_ROOT ${PROJECT_BINARY_DIR}/share/morcela)
set(MORCELA_DATA_RESOURCES ${MORCELA_DATA_ROOT}/resources)
file(MAKE_DIRECTORY ${MORCELA_DATA_ROOT})
if(NOT EXISTS ${MORCELA_DATA_ROOT}/themes)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/themes ${MORCELA_DATA_ROOT}/themes SYMBOLIC)
endif()
# Older build trees linked the whole resources folder.
if(IS_SYMLINK ${MORCELA_DATA_RESOURCES})
  file(REMOVE ${MORCELA_DATA_RESOURCES})
endif()
file(MAKE_DIRECTORY ${MORCELA_DATA_RESOURCES})
file(GLOB _resource_entries LIST_DIRECTORIES true CONFIGURE_DEPENDS
     RELATIVE ${PROJECT_SOURCE_DIR}/resources ${PROJECT_SOURCE_DIR}/resources/*)
list(REMOVE_ITEM _resource_entries icons-src icons)
foreach(entry IN LISTS _resource_entries)
  if(NOT EXISTS ${MORCELA_DATA_RESOURCES}/${entry})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/resources/${entry} ${MORCELA_DATA_RESOURCES}/${entry} SYMBOLIC)
  endif()
endforeach()
# Marks a data folder that belongs to a build tree rather than an installation.
file(WRITE ${MORCELA_DATA_ROOT}/.source-build "${PROJECT_SOURCE_DIR}\n")

include(GNUInstallDirs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources ${PROJECT_SOURCE_DIR}/themes
        DESTINATION ${CMAKE_INSTALL_DATADIR}/morcela
        PATTERN icons-src EXCLUDE)
