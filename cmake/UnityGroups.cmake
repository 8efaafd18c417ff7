# Unity build in groups: most of a source's compile time is parsing the Qt,
# spdlog, JSON (and for tests gtest) headers it shares with the others, so the
# sources of one folder of `target` are compiled together, `batch` at a time
# (0: one by one). Folders never share a unit, so helper names of a file's
# anonymous namespace need only be unique within its folder. A source that
# includes the X11 headers is a unit of its own: their macros (Bool, Status,
# None) break any Qt header read after them. Generated sources (compiled
# resources) stay on their own. Units are named `prefix`_N and
# `prefix`_x11_NAME. Called in the folder that made the target, once its
# sources are all added.
function(teamline_unity_groups target batch prefix)
  if(NOT batch GREATER 0)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  set(unity_folder "")
  set(unity_count 0)
  set(unity_group 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    string(FIND ${path} ${CMAKE_BINARY_DIR}/ in_build)
    if(in_build EQUAL 0)
      continue()
    endif()
    get_filename_component(folder ${path} DIRECTORY)
    file(STRINGS ${path} x11_includes REGEX "^#include <(X11/|xdo\\.h)")
    if(x11_includes)
      get_filename_component(name ${path} NAME_WE)
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${prefix}_x11_${name})
      continue()
    endif()
    if(NOT folder STREQUAL unity_folder OR unity_count EQUAL batch)
      math(EXPR unity_group "${unity_group} + 1")
      set(unity_folder ${folder})
      set(unity_count 0)
    endif()
    math(EXPR unity_count "${unity_count} + 1")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${prefix}_${unity_group})
  endforeach()
endfunction()
