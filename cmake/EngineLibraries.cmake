# One static library per engine folder, morcela_<folder>. A library sees the headers of its
# own folder and of the folders it depends on (directly or not) through an include tree of
# links in the build folder, so an include of any other folder fails to compile. A library can
# only depend on libraries declared before it: the folders form no loop.
set(MORCELA_INCLUDE_TREES ${PROJECT_BINARY_DIR}/include_trees)

# Makes <tree>/<name> a link to each folder of <folders> (pairs name;path).
function(_morcela_include_tree tree)
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  set(pairs ${ARGN})
  list(LENGTH pairs n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} name)
    list(GET pairs ${j} path)
    file(CREATE_LINK ${path} ${tree}/${name} SYMBOLIC)
  endforeach()
endfunction()

# morcela_library(<name> DIR <folder> [DEPENDS <names>...] [PUBLIC <libs>...] [PRIVATE <libs>...])
function(morcela_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPENDS;PUBLIC;PRIVATE" ${ARGN})
  set(visible ${name})
  set(dep_targets)
  foreach(dep ${ARG_DEPENDS})
    get_property(dep_visible GLOBAL PROPERTY MORCELA_VISIBLE_${dep})
    if(NOT dep_visible)
      message(FATAL_ERROR "morcela_${name} depends on '${dep}', which is not declared before it")
    endif()
    list(APPEND visible ${dep_visible})
    list(APPEND dep_targets morcela_${dep})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY MORCELA_VISIBLE_${name} ${visible})
  set_property(GLOBAL PROPERTY MORCELA_DIR_${name} ${ARG_DIR})

  set(pairs)
  foreach(v ${visible})
    get_property(dir GLOBAL PROPERTY MORCELA_DIR_${v})
    list(APPEND pairs ${v} ${dir})
  endforeach()
  _morcela_include_tree(${MORCELA_INCLUDE_TREES}/${name} ${pairs})

  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  add_library(morcela_${name} STATIC ${sources})
  target_compile_features(morcela_${name} PUBLIC cxx_std_20)
  # Its users see what it sees; none of them sees a folder it does not depend on.
  target_include_directories(morcela_${name} PUBLIC ${MORCELA_INCLUDE_TREES}/${name})
  target_link_libraries(morcela_${name} PUBLIC ${dep_targets} ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# The app's folders (src/app) are libraries in the same way, morcela_app_<name>, under
# <trees>/app/<name>: a library links the app folders it sees, its own and those of the libraries
# it depends on; the engine and support stay visible to all. A library may hold several folders
# while they include one another. <trees>/app/libraries.cmake names each folder's library for the
# app_layers check.
set(MORCELA_APP_TREES ${MORCELA_INCLUDE_TREES}/app)
file(REMOVE_RECURSE ${MORCELA_APP_TREES})
file(MAKE_DIRECTORY ${MORCELA_APP_TREES})
file(WRITE ${MORCELA_APP_TREES}/libraries.cmake "")

# morcela_app_library(<name> FOLDERS <folders>... [DEPENDS <names>...] [PUBLIC <libs>...] [PRIVATE <libs>...])
# <folders> are names of folders of APP_DIR (set by the caller); their subfolders belong to them.
function(morcela_app_library name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPENDS;PUBLIC;PRIVATE" ${ARGN})
  set(visible ${ARG_FOLDERS})
  set(dep_targets)
  foreach(dep ${ARG_DEPENDS})
    get_property(declared GLOBAL PROPERTY MORCELA_APP_VISIBLE_${dep} SET)
    if(NOT declared)
      message(FATAL_ERROR "morcela_app_${name} depends on '${dep}', which is not declared before it")
    endif()
    get_property(dep_visible GLOBAL PROPERTY MORCELA_APP_VISIBLE_${dep})
    list(APPEND visible ${dep_visible})
    list(APPEND dep_targets morcela_app_${dep})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY MORCELA_APP_VISIBLE_${name} ${visible})

  set(pairs)
  set(sources)
  foreach(folder ${visible})
    list(APPEND pairs ${folder} ${APP_DIR}/${folder})
  endforeach()
  foreach(folder ${ARG_FOLDERS})
    get_property(owner GLOBAL PROPERTY MORCELA_APP_LIBRARY_${folder})
    if(owner OR NOT IS_DIRECTORY ${APP_DIR}/${folder})
      message(FATAL_ERROR "morcela_app_${name}: '${folder}' is not a folder of ${APP_DIR} or already in morcela_app_${owner}")
    endif()
    set_property(GLOBAL PROPERTY MORCELA_APP_LIBRARY_${folder} ${name})
    file(APPEND ${MORCELA_APP_TREES}/libraries.cmake "set(APP_LIBRARY_${folder} ${name})\n")
    file(GLOB_RECURSE folder_sources CONFIGURE_DEPENDS ${APP_DIR}/${folder}/*.cpp ${APP_DIR}/${folder}/*.hpp)
    list(APPEND sources ${folder_sources})
  endforeach()
  _morcela_include_tree(${MORCELA_APP_TREES}/${name} ${pairs})

  add_library(morcela_app_${name} STATIC ${sources})
  set_target_properties(morcela_app_${name} PROPERTIES AUTOMOC ON)
  target_include_directories(morcela_app_${name} PUBLIC ${MORCELA_APP_TREES}/${name})
  target_link_libraries(morcela_app_${name}
    PUBLIC
      ${dep_targets} morcela_engine morcela_support
      Qt6::Core Qt6::Gui Qt6::Widgets Qt6::OpenGL Qt6::OpenGLWidgets Qt6::Network Qt6::Svg
      VTK::RenderingCore VTK::RenderingOpenGL2 VTK::RenderingFreeType VTK::InteractionStyle VTK::InteractionWidgets
      ${ARG_PUBLIC}
    PRIVATE ${ARG_PRIVATE})
  vtk_module_autoinit(TARGETS morcela_app_${name}
    MODULES VTK::RenderingCore VTK::RenderingOpenGL2 VTK::RenderingFreeType VTK::InteractionStyle)
endfunction()
