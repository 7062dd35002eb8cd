# Floors of the source tree. Each floor gets an include root of its own below the build folder, holding links
# to its own source folder and to the floors below it only; `#include "domain/x.h"` from data/ then finds no
# such file.
set(NORVANE_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# norvane_expose_floors(<view> <floor>...): makes <view>'s include root show exactly these floors.
function(norvane_expose_floors view)
  file(MAKE_DIRECTORY ${NORVANE_LAYER_ROOT}/${view})
  foreach(floor ${ARGN})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${floor} ${NORVANE_LAYER_ROOT}/${view}/${floor} SYMBOLIC)
  endforeach()
endfunction()

# norvane_precompile(<target> <group> <header>...): the first target of a group parses the headers once into a
# precompiled header and the later ones use that one (a precompiled header is over 100 MB; one per program
# filled a small disk). The targets of a group share their compile options, so the header stays valid for
# all of them: -Winvalid-pch and -Werror fail the build where it does not.
function(norvane_precompile target group)
  get_property(donor GLOBAL PROPERTY NORVANE_PRECOMPILED_${group})
  if(donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY NORVANE_PRECOMPILED_${group} ${target})
  endif()
endfunction()

# norvane_floor(<name> BELOW <floors below>...): the static library norvane_<name> from src/<name>/.
# Platform files come in halves: *_linux.cpp here, *_windows.cpp on Windows, *_common.cpp on both. Another
# floor may hold a *_windows.cpp or *_linux.cpp file too, built on that system only.
function(norvane_floor name)
  cmake_parse_arguments(FLOOR "" "" "BELOW" ${ARGN})
  if(name STREQUAL "platform")
    if(WIN32)
      set(globs ${CMAKE_SOURCE_DIR}/src/platform/*_windows.cpp ${CMAKE_SOURCE_DIR}/src/platform/*_common.cpp)
    else()
      set(globs ${CMAKE_SOURCE_DIR}/src/platform/*_linux.cpp ${CMAKE_SOURCE_DIR}/src/platform/*_common.cpp)
    endif()
  else()
    set(globs ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${globs})
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  add_library(norvane_${name} STATIC ${sources})
  norvane_expose_floors(${name} ${FLOOR_BELOW} ${name})
  # PUBLIC: a floor above sees this floor's headers through its own root as well, and ours never hides theirs.
  target_include_directories(norvane_${name} PUBLIC ${NORVANE_LAYER_ROOT}/${name})
  target_compile_definitions(norvane_${name} PUBLIC QT_NO_KEYWORDS)
  if(NOT name STREQUAL "platform")
    # The floors on the platform floor take its definitions (the Windows headers' switches) and share another.
    if("platform" IN_LIST FLOOR_BELOW)
      set(group floors_on_platform)
    else()
      set(group floors)
    endif()
    norvane_precompile(norvane_${name} ${group} <nlohmann/json.hpp> <QString> <string> <vector> <optional>)
  endif()
endfunction()

# norvane_forbid_direct_includes(<floor> <floor>...): the build of norvane_<floor> fails while a file of
# src/<floor>/ names a header of the other floors directly (they stay reachable through the floors between).
function(norvane_forbid_direct_includes name)
  file(GLOB_RECURSE watched CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.h ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  set(stamp ${CMAKE_BINARY_DIR}/layers/${name}-includes.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFLOOR_DIR=${CMAKE_SOURCE_DIR}/src/${name} "-DFORBIDDEN=${ARGN}" -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${watched} ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking that src/${name} reaches ${ARGN} only through the floors between"
    VERBATIM)
  add_custom_target(norvane_${name}_includes DEPENDS ${stamp})
  add_dependencies(norvane_${name} norvane_${name}_includes)
endfunction()

# norvane_check_screens(<floor>): the build of norvane_<floor> fails while a screen includes another screen's
# header, the door shows a storage header or the include graph of src/ has a circle (check_screens.cmake).
function(norvane_check_screens name)
  file(GLOB_RECURSE watched CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp)
  set(stamp ${CMAKE_BINARY_DIR}/layers/screens.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${CMAKE_SOURCE_DIR}/src -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_screens.cmake
    DEPENDS ${watched} ${CMAKE_SOURCE_DIR}/cmake/check_screens.cmake
    COMMENT "Checking that the screens meet through the navigator and the door, and that src/ has no include circle"
    VERBATIM)
  add_custom_target(norvane_${name}_screens DEPENDS ${stamp})
  add_dependencies(norvane_${name} norvane_${name}_screens)
endfunction()
