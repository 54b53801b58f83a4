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
