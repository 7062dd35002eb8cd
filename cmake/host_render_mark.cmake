# The brand mark's renderer for a cross build: tools/render_mark built for the build machine with its own
# Qt Svg, since the program it renders for runs elsewhere. Sets NORVANE_HOST_RENDER_MARK to its path.
# NORVANE_HOST_RENDER_MARK_PROGRAM names one already built (scripts/test gives the debug build's), so that
# the two presets build it once.
set(NORVANE_HOST_RENDER_MARK_PROGRAM "" CACHE FILEPATH "A built tools/render_mark for the build machine")
if(NORVANE_HOST_RENDER_MARK_PROGRAM)
  if(NOT EXISTS ${NORVANE_HOST_RENDER_MARK_PROGRAM})
    message(FATAL_ERROR "NORVANE_HOST_RENDER_MARK_PROGRAM names no file: ${NORVANE_HOST_RENDER_MARK_PROGRAM}")
  endif()
  set(NORVANE_HOST_RENDER_MARK ${NORVANE_HOST_RENDER_MARK_PROGRAM})
  return()
endif()
include(ExternalProject)
set(host_folder ${CMAKE_BINARY_DIR}/host-render-mark)
set(NORVANE_HOST_RENDER_MARK ${host_folder}/norvane_render_mark)
ExternalProject_Add(norvane_host_render_mark
                    SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/host_render_mark
                    BINARY_DIR ${host_folder}
                    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DNORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}
                               -DCMAKE_CXX_COMPILER_LAUNCHER=$ENV{CMAKE_CXX_COMPILER_LAUNCHER}
                    INSTALL_COMMAND ""
                    BUILD_BYPRODUCTS ${NORVANE_HOST_RENDER_MARK}
                    BUILD_ALWAYS OFF)
