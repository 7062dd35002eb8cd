# The Windows host, norvane_app.exe: a plain Win32 program that embeds the application through the C interface
# of application.h. norvane_windows_host(<target> <engine> <folder>): ENGINE is the library that implements it
# (the application library, or the tests' stand-in); the executable is FOLDER/norvane_app.exe.
enable_language(RC)
set(NORVANE_WINDOWS_HOST_DIR ${CMAKE_CURRENT_LIST_DIR})

function(norvane_windows_host target engine folder)
  set(NORVANE_HOST_DIR ${NORVANE_WINDOWS_HOST_DIR})
  set(NORVANE_ICON ${CMAKE_SOURCE_DIR}/assets/brand/norvane.ico)
  configure_file(${NORVANE_HOST_DIR}/norvane_app.rc.in ${CMAKE_BINARY_DIR}/host/norvane_app.rc @ONLY)
  add_executable(${target} WIN32 ${NORVANE_HOST_DIR}/main.cpp ${NORVANE_HOST_DIR}/win32_window.cpp
                                   ${NORVANE_HOST_DIR}/host_window.cpp ${CMAKE_BINARY_DIR}/host/norvane_app.rc)
  target_link_libraries(${target} PRIVATE ${engine} norvane_platform dwmapi ole32 shell32 user32)
  target_link_options(${target} PRIVATE -municode)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME norvane_app RUNTIME_OUTPUT_DIRECTORY ${folder})
endfunction()
