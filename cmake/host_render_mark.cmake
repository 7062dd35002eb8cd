# The brand mark's renderer for a cross build: tools/render_mark built for the build machine with its own
# Qt Svg, since the program it renders for runs elsewhere. Sets NORVANE_HOST_RENDER_MARK to its path.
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
