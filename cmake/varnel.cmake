# Shared helpers for the varnel build.

# Where a Python package path (for example "varnel/exchange_profile") lives in the source tree.
function(varnel_source_dir_of pkg out)
  if(pkg MATCHES "^varnel")
    set(${out} ${PROJECT_SOURCE_DIR}/src/${pkg} PARENT_SCOPE)
  else()
    set(${out} ${PROJECT_SOURCE_DIR}/platform/${pkg} PARENT_SCOPE)
  endif()
endfunction()

# Notes a target's file as part of what the package installs under <pkg/path>. The install check
# (scripts/check-install.sh) compares an installed copy with this list, which the build writes to
# <build dir>/varnel-installed.txt (see varnel_write_install_manifest).
function(varnel_expect_installed name package)
  set_property(GLOBAL APPEND PROPERTY VARNEL_INSTALLED_FILES "${package}/$<TARGET_FILE_NAME:${name}>")
endfunction()

# Writes the list of installed modules and libraries, one "<pkg/path>/<file name>" a line; called
# once every area has added its targets.
function(varnel_write_install_manifest)
  get_property(files GLOBAL PROPERTY VARNEL_INSTALLED_FILES)
  list(JOIN files "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/varnel-installed.txt CONTENT "${text}\n")
endfunction()

# Installs a module or library into <pkg/path>, notes it for the install check, and (in-place
# builds) puts the built file beside its package's sources.
function(varnel_install_into name package)
  install(TARGETS ${name} LIBRARY DESTINATION ${package})
  varnel_expect_installed(${name} ${package})
  if(VARNEL_INPLACE)
    varnel_source_dir_of(${package} dir)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir})
  endif()
endfunction()

# varnel_python_module(<target> PACKAGE <pkg/path> SOURCES ... [LINK ...] [RPATH ...])
# One extension module: named <target>, installed into <pkg/path>, exporting only PyInit_<target>.
function(varnel_python_module name)
  cmake_parse_arguments(M "" "PACKAGE" "SOURCES;LINK;RPATH" ${ARGN})
  Python_add_library(${name} MODULE WITH_SOABI ${M_SOURCES})
  target_link_libraries(${name} PRIVATE pyrt ${M_LINK})
  set_target_properties(${name} PROPERTIES PREFIX "")
  if(M_RPATH)
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "${M_RPATH}" BUILD_RPATH "${M_RPATH}")
  endif()
  varnel_install_into(${name} ${M_PACKAGE})
endfunction()

# varnel_shared_library(<target> PACKAGE <pkg/path> SOURCES ...): a plain C-ABI shared library
# installed inside the Python package tree (modules find it through an $ORIGIN-relative RPATH).
function(varnel_shared_library name)
  cmake_parse_arguments(M "" "PACKAGE" "SOURCES;LINK" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES})
  target_link_libraries(${name} PRIVATE ${M_LINK})
  varnel_install_into(${name} ${M_PACKAGE})
endfunction()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt, so a package's pieces (or
# the native test areas) grow without editing a shared list. A folder without one holds no target
# of its own (headers, data or shared fixtures) and is meant to be passed over.
macro(varnel_add_subfolders)
  file(GLOB _varnel_folders LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_varnel_folder ${_varnel_folders})
    if(IS_DIRECTORY ${_varnel_folder} AND EXISTS ${_varnel_folder}/CMakeLists.txt)
      add_subdirectory(${_varnel_folder})
    endif()
  endforeach()
endmacro()
