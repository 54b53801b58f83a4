# Fails when a file of an app folder includes a header of an app folder its library does not
# depend on (its include tree under TREES lists the app folders it sees), when a header path is
# both an app and an engine header (an include would find either, by library), or
# when a file outside ui/ in the main window's library includes the main window's headers
# (ui/main_window*.hpp, or a ui/ header that includes one) without being in the list below.

# The window's commands that take the main window itself (controllers/ shares the window's
# library; the tools reach it through their services). A file leaves the list when it no longer
# includes those headers, and none joins it.
set(window_users
  controllers/body_history.cpp
  controllers/file_ops.cpp
  controllers/io.cpp
  controllers/mesh_loader.cpp
  controllers/mesh_sew.cpp
  controllers/paint_display.cpp
  controllers/presplit.cpp
  controllers/printers.cpp
  controllers/projects.cpp
  controllers/split_launch.cpp)

cmake_policy(VERSION 3.25)
include(${TREES}/libraries.cmake)
set(include_regex "^[ \t]*#[ \t]*include[ \t]*\"([a-z_0-9]+)/([^\"]+)\"")

# The quoted includes of a file of an app folder, as folder/path.
function(app_includes file out)
  file(STRINGS ${file} lines REGEX "${include_regex}")
  set(paths)
  foreach(line ${lines})
    string(REGEX MATCH "${include_regex}" ignored "${line}")
    list(APPEND paths "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# The main window's headers: ui/main_window*.hpp and the ui/ headers that include one.
file(GLOB_RECURSE ui_headers RELATIVE ${APP_DIR} ${APP_DIR}/ui/*.hpp)
set(window_headers)
foreach(header ${ui_headers})
  app_includes(${APP_DIR}/${header} includes_${header})
  if(header MATCHES "^ui/main_window[^/]*\\.hpp$")
    list(APPEND window_headers ${header})
  endif()
endforeach()
set(grown TRUE)
while(grown)
  set(grown FALSE)
  foreach(header ${ui_headers})
    if(header IN_LIST window_headers)
      continue()
    endif()
    foreach(used ${includes_${header}})
      if(used IN_LIST window_headers)
        list(APPEND window_headers ${header})
        set(grown TRUE)
        break()
      endif()
    endforeach()
  endforeach()
endwhile()
if(NOT "ui/main_window.hpp" IN_LIST window_headers)
  message(FATAL_ERROR "ui/main_window.hpp not found under ${APP_DIR}")
endif()

set(checked 0)
set(offenders)
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${APP_DIR} ${APP_DIR}/*)
foreach(folder ${folders})
  if(NOT IS_DIRECTORY ${APP_DIR}/${folder})
    continue()
  endif()
  set(library ${APP_LIBRARY_${folder}})
  if(NOT library)
    list(APPEND offenders "src/app/${folder}: in no library")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE ${APP_DIR} ${APP_DIR}/${folder}/*.hpp ${APP_DIR}/${folder}/*.cpp)
  foreach(f ${files})
    math(EXPR checked "${checked} + 1")
    if(f MATCHES "\\.hpp$" AND EXISTS ${ENGINE_DIR}/${f})
      list(APPEND offenders "src/app/${f} is also an engine header: rename one of them")
    endif()
    app_includes(${APP_DIR}/${f} includes)
    set(takes_window FALSE)
    foreach(path ${includes})
      string(REGEX REPLACE "/.*" "" used "${path}")
      if(NOT EXISTS ${APP_DIR}/${path})
        continue()  # an engine or support header, or none at all (the build says)
      endif()
      if(NOT IS_DIRECTORY ${TREES}/${library}/${used})
        list(APPEND offenders "src/app/${f}: includes ${path}, but morcela_app_${library} does not depend on ${used}/")
      endif()
      if(path IN_LIST window_headers)
        set(takes_window TRUE)
      endif()
    endforeach()
    if(folder STREQUAL "ui" OR NOT library STREQUAL APP_LIBRARY_ui)
      continue()
    endif()
    if(takes_window AND NOT f IN_LIST window_users)
      list(APPEND offenders "src/app/${f}: includes the main window's headers: it should reach the window through a narrow interface instead")
    elseif(NOT takes_window AND f IN_LIST window_users)
      list(APPEND offenders "src/app/${f} no longer includes the main window's headers: remove it from the list in tests/check_app_layers.cmake")
    endif()
  endforeach()
endforeach()
foreach(f ${window_users})
  if(NOT EXISTS ${APP_DIR}/${f})
    list(APPEND offenders "src/app/${f} is gone: remove it from the list in tests/check_app_layers.cmake")
  endif()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no sources found under ${APP_DIR}")
endif()
if(offenders)
  string(REPLACE ";" "\n" text "${offenders}")
  message(FATAL_ERROR "app layering broken:\n${text}")
endif()
list(LENGTH window_users users)
message(STATUS "${checked} app files include only the folders their library depends on; ${users} files outside ui/ still take the main window")
