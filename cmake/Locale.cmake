# Message catalogues: every locale/<lang>/LC_MESSAGES/morcela.po is compiled with
# msgfmt into ${MORCELA_DATA_ROOT}/locale/<lang>/LC_MESSAGES/morcela.mo as part of
# the default build. The target `pot` extracts the messages of src/ into
# locale/morcela.pot.
#
# In script mode (cmake -P, run by the `pot` target) this file does the extraction:
#   -DXGETTEXT=<xgettext> -DSOURCE_DIR=<project source> -DVERSION=<version>

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp)
  list(SORT sources)
  set(pot ${SOURCE_DIR}/locale/morcela.pot)
  set(partial ${SOURCE_DIR}/locale/.morcela.pot.partial)
  execute_process(
    COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 --add-comments=TRANSLATORS:
            --keyword=_ --keyword=pgettext:1c,2 --keyword=ngettext:1,2
            --keyword=npgettext:1c,2,3 --keyword=translate_text:1c,2
            --keyword=qt_translate:1c,2 --keyword=translated:1c,2 --keyword=text_key:1c,2
            --force-po --package-name=Morcela --package-version=${VERSION}
            --output=${partial} ${sources}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE ${partial})
    message(FATAL_ERROR "xgettext failed (${result})")
  endif()
  if(EXISTS ${partial})
    file(RENAME ${partial} ${pot})
  else()
    message(STATUS "No translatable message found in src/")
  endif()
  return()
endif()

find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)
find_program(XGETTEXT_EXECUTABLE xgettext)

file(MAKE_DIRECTORY ${MORCELA_DATA_ROOT}/locale)
file(GLOB MORCELA_PO_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/locale/*/LC_MESSAGES/morcela.po)
set(MORCELA_MO_FILES)
foreach(po ${MORCELA_PO_FILES})
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/locale ${po})
  get_filename_component(folder ${relative} DIRECTORY)
  set(mo_dir ${MORCELA_DATA_ROOT}/locale/${folder})
  set(mo ${mo_dir}/morcela.mo)
  # Written under a temporary name, then renamed: a failed run leaves no half catalogue.
  add_custom_command(OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${mo_dir}
    COMMAND ${MSGFMT_EXECUTABLE} --check -o ${mo}.partial ${po}
    COMMAND ${CMAKE_COMMAND} -E rename ${mo}.partial ${mo}
    DEPENDS ${po}
    COMMENT "Compiling catalogue locale/${relative}"
    VERBATIM)
  list(APPEND MORCELA_MO_FILES ${mo})
endforeach()
add_custom_target(morcela_locale ALL DEPENDS ${MORCELA_MO_FILES})

# The libraries are defined later (src/): hook them up once the whole tree is read,
# so the program and every test program see fresh catalogues.
function(_morcela_locale_dependencies)
  foreach(target morcela_engine morcela_support morcela_app)
    if(TARGET ${target})
      add_dependencies(${target} morcela_locale)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL _morcela_locale_dependencies)

install(DIRECTORY ${MORCELA_DATA_ROOT}/locale DESTINATION ${CMAKE_INSTALL_DATADIR}/morcela)

if(XGETTEXT_EXECUTABLE)
  add_custom_target(pot
    COMMAND ${CMAKE_COMMAND} -DXGETTEXT=${XGETTEXT_EXECUTABLE} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Extracting messages into locale/morcela.pot"
    VERBATIM)
endif()
