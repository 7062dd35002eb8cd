# The installation folder of the Windows build, build/windows/Norvane: what an update archive holds and the
# installer copies over the installed one, norvane_app.exe at its top level beside every DLL it loads, Qt's
# plugins (the JPEG decoder among them: a journal's photos are mostly JPEG; PNG is built into Qt itself) and
# Qt's Russian texts. A start of the executable from here is tested under Wine.
set(NORVANE_INSTALLATION_DIR ${CMAKE_BINARY_DIR}/Norvane)
set(qt_dir ${NORVANE_WINDOWS_qt6_base_DIR})
set(installed_dlls
    ${qt_dir}/bin/Qt6Core.dll ${qt_dir}/bin/Qt6Gui.dll ${qt_dir}/bin/Qt6Widgets.dll
    ${NORVANE_WINDOWS_sqlite3_DIR}/bin/sqlite3.dll $<TARGET_FILE:CURL::libcurl> ${NORVANE_WINDOWS_RUNTIME_DLLS})
# Qt finds its plugins and texts through qt.conf, relative to the executable.
file(WRITE ${CMAKE_BINARY_DIR}/qt.conf "[Paths]\nPrefix = .\nPlugins = plugins\nTranslations = translations\n")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/installation.stamp
                   COMMAND ${CMAKE_COMMAND} -E rm -rf ${NORVANE_INSTALLATION_DIR}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${NORVANE_INSTALLATION_DIR}/plugins/platforms
                           ${NORVANE_INSTALLATION_DIR}/plugins/styles ${NORVANE_INSTALLATION_DIR}/plugins/imageformats
                           ${NORVANE_INSTALLATION_DIR}/translations
                   COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:norvane_app> $<TARGET_FILE:app> ${installed_dlls}
                           ${CMAKE_BINARY_DIR}/qt.conf ${NORVANE_INSTALLATION_DIR}
                   COMMAND ${CMAKE_COMMAND} -E copy ${qt_dir}/plugins/platforms/qwindows.dll
                           ${NORVANE_INSTALLATION_DIR}/plugins/platforms
                   COMMAND ${CMAKE_COMMAND} -E copy ${qt_dir}/plugins/styles/qwindowsvistastyle.dll
                           ${NORVANE_INSTALLATION_DIR}/plugins/styles
                   COMMAND ${CMAKE_COMMAND} -E copy ${qt_dir}/plugins/imageformats/qjpeg.dll
                           ${NORVANE_INSTALLATION_DIR}/plugins/imageformats
                   COMMAND ${CMAKE_COMMAND} -E copy /usr/share/qt6/translations/qtbase_ru.qm
                           ${NORVANE_INSTALLATION_DIR}/translations
                   # What a user installs carries no debugging information.
                   COMMAND ${CMAKE_STRIP} --strip-debug ${NORVANE_INSTALLATION_DIR}/norvane_app.exe
                           ${NORVANE_INSTALLATION_DIR}/app.dll ${NORVANE_INSTALLATION_DIR}/libstdc++-6.dll
                           ${NORVANE_INSTALLATION_DIR}/libgcc_s_seh-1.dll ${NORVANE_INSTALLATION_DIR}/libwinpthread-1.dll
                   COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/installation.stamp
                   DEPENDS norvane_app app ${CMAKE_BINARY_DIR}/qt.conf
                   COMMENT "Making the installation folder ${NORVANE_INSTALLATION_DIR}")
add_custom_target(norvane_installation ALL DEPENDS ${CMAKE_BINARY_DIR}/installation.stamp)
