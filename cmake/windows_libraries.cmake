# The libraries of the Windows build as scripts/windows installs them: one folder per library under
# NORVANE_WINDOWS_PREFIX, named by the library, its Debian version and a key of its line in
# windows-libraries.txt. Sets NORVANE_WINDOWS_LIBRARIES_FOUND and, when found, the imported targets
# norvane::sqlite3 and CURL::libcurl, and makes Qt 6 findable.
set(NORVANE_WINDOWS_PREFIX "/opt/norvane/mingw-w64" CACHE PATH "Where scripts/windows installs the Windows libraries")

set(NORVANE_WINDOWS_LIBRARIES_FOUND TRUE)
set(NORVANE_WINDOWS_MISSING)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/windows-libraries.txt recipe_lines REGEX "^[^#]")
foreach(line ${recipe_lines})
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 version)
  string(SHA256 key "${line}")
  string(SUBSTRING ${key} 0 12 key)
  set(folder ${NORVANE_WINDOWS_PREFIX}/${name}-${version}-${key})
  string(MAKE_C_IDENTIFIER ${name} variable)
  if(EXISTS ${folder}/.norvane-recipe)
    set(NORVANE_WINDOWS_${variable}_DIR ${folder})
    # The toolchain searches only below its find roots.
    list(APPEND CMAKE_FIND_ROOT_PATH ${folder})
    list(APPEND CMAKE_PREFIX_PATH ${folder})
  else()
    set(NORVANE_WINDOWS_LIBRARIES_FOUND FALSE)
    list(APPEND NORVANE_WINDOWS_MISSING ${name})
  endif()
endforeach()

if(NORVANE_WINDOWS_LIBRARIES_FOUND)
  add_library(norvane::sqlite3 SHARED IMPORTED)
  set_target_properties(norvane::sqlite3 PROPERTIES
                        IMPORTED_LOCATION ${NORVANE_WINDOWS_sqlite3_DIR}/bin/sqlite3.dll
                        IMPORTED_IMPLIB ${NORVANE_WINDOWS_sqlite3_DIR}/lib/libsqlite3.dll.a
                        INTERFACE_INCLUDE_DIRECTORIES ${NORVANE_WINDOWS_sqlite3_DIR}/include)
  add_library(CURL::libcurl SHARED IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
                        IMPORTED_LOCATION ${NORVANE_WINDOWS_curl_DIR}/bin/libcurl.dll
                        IMPORTED_IMPLIB ${NORVANE_WINDOWS_curl_DIR}/lib/libcurl.dll.a
                        INTERFACE_INCLUDE_DIRECTORIES ${NORVANE_WINDOWS_curl_DIR}/include)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Test)
  set(NORVANE_WINDOWS_RUNTIME_DLLS)
  # The MinGW runtime the Qt DLLs and ours share.
  foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime} OUTPUT_VARIABLE runtime_path
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${runtime_path}")
      message(FATAL_ERROR "The MinGW-w64 runtime lacks ${runtime}")
    endif()
    list(APPEND NORVANE_WINDOWS_RUNTIME_DLLS ${runtime_path})
  endforeach()
endif()
