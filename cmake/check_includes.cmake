# Fails when a file of one floor includes a header of a floor it may reach only through another floor.
# Run by the build (norvane_forbid_direct_includes) whenever one of the floor's files changes.
# -DFLOOR_DIR=<src/floor> -DFORBIDDEN=<floor;floor> -DSTAMP=<file>
file(GLOB_RECURSE files ${FLOOR_DIR}/*.h ${FLOOR_DIR}/*.cpp)
set(found "")
foreach(path ${files})
  file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line ${lines})
    foreach(floor ${FORBIDDEN})
      if(line MATCHES "#[ \t]*include[ \t]+\"${floor}/")
        string(APPEND found "\n  ${path}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "These files include headers of ${FORBIDDEN} directly; they go through the floor between:${found}")
endif()
file(TOUCH ${STAMP})
