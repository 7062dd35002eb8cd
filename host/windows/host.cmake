# The Windows host, norvane_app.exe: a plain Win32 program that embeds the application through the C interface
# of application.h. ENGINE is the library that implements it: the application library, or the tests' stand-in.
enable_language(RC)
set(NORVANE_WINDOWS_HOST_DIR ${CMAKE_CURRENT_LIST_DIR})

function(norvane_windows_host engine)
  set(NORVANE_HOST_DIR ${NORVANE_WINDOWS_HOST_DIR})
  set(NORVANE_ICON ${CMAKE_SOURCE_DIR}/assets/brand/norvane.ico)
  configure_file(${NORVANE_HOST_DIR}/norvane_app.rc.in ${CMAKE_BINARY_DIR}/host/norvane_app.rc @ONLY)
  add_executable(norvane_app WIN32 ${NORVANE_HOST_DIR}/main.cpp ${NORVANE_HOST_DIR}/win32_window.cpp
                                   ${NORVANE_HOST_DIR}/host_window.cpp ${CMAKE_BINARY_DIR}/host/norvane_app.rc)
  target_link_libraries(norvane_app PRIVATE ${engine} norvane_platform dwmapi ole32 shell32 user32)
  target_link_options(norvane_app PRIVATE -municode)
  set_target_properties(norvane_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
endfunction()
