# Installation and the two Debian packages (`make deb`): kelvrind (the programs without a
# window, systemd units, their manual pages) and kelvrin (the window program, its data files,
# desktop entry, icons and manual page). Included from the top CMakeLists.txt, after GNUInstallDirs.

# ---- The icon for the desktop's icon theme, drawn from the program's own icon resource ----
add_executable(kelvrin_exporticons packaging/exporticons.cpp res/icon.cpp)
target_include_directories(kelvrin_exporticons PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(kelvrin_exporticons PRIVATE Qt6::Gui)
set(KELVRIN_ICONDIR ${CMAKE_BINARY_DIR}/icons)
set(KELVRIN_ICON_SIZES 16x16 32x32 48x48)
set(KELVRIN_ICON_FILES)
foreach(size ${KELVRIN_ICON_SIZES})
  list(APPEND KELVRIN_ICON_FILES ${KELVRIN_ICONDIR}/${size}/apps/kelvrin.png)
endforeach()
add_custom_command(OUTPUT ${KELVRIN_ICON_FILES}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
    $<TARGET_FILE:kelvrin_exporticons> ${KELVRIN_ICONDIR}
  DEPENDS kelvrin_exporticons
  COMMENT "Exporting the program icon for the icon theme")
add_custom_target(icons ALL DEPENDS ${KELVRIN_ICON_FILES})

# ---- Manual pages: hand-written roff, the version filled in, compressed as Debian wants ----
find_program(KELVRIN_GZIP gzip REQUIRED)
set(KELVRIN_MANDIR ${CMAKE_BINARY_DIR}/man)
set(KELVRIN_MAN_PAGES kelvrin.1 kelvrind.8 kelvrinctl.1)
# Each page goes into the package of its program.
set(KELVRIN_MAN_COMPONENT_kelvrin kelvrin)
set(KELVRIN_MAN_COMPONENT_kelvrind kelvrind)
set(KELVRIN_MAN_COMPONENT_kelvrinctl kelvrind)
set(KELVRIN_MAN_FILES)
set(KELVRIN_VERSION ${PROJECT_VERSION})
foreach(page ${KELVRIN_MAN_PAGES})
  string(REGEX REPLACE "^.*\\." "" section ${page})
  string(REGEX REPLACE "\\..*$" "" program ${page})
  configure_file(packaging/man/${page} ${CMAKE_BINARY_DIR}/man-src/${page} @ONLY)
  set(out ${KELVRIN_MANDIR}/man${section}/${page})
  # -n: no name and time stamp in the header, so that the same page gives the same bytes.
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/man-src/${page} ${out}
    COMMAND ${KELVRIN_GZIP} -9nf ${out}
    DEPENDS ${CMAKE_BINARY_DIR}/man-src/${page}
    COMMENT "Compressing the manual page ${page}")
  list(APPEND KELVRIN_MAN_FILES ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${KELVRIN_MAN_COMPONENT_${program}})
endforeach()
add_custom_target(manpages ALL DEPENDS ${KELVRIN_MAN_FILES})

# ---- The window program, its data files, desktop entry, icons ----
install(TARGETS kelvrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kelvrin)
install(FILES res/KELVRIN.HLP res/README.TXT DESTINATION ${KELVRIN_INSTALL_DATADIR} COMPONENT kelvrin)
install(FILES packaging/kelvrin.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT kelvrin)
foreach(size ${KELVRIN_ICON_SIZES})
  install(FILES ${KELVRIN_ICONDIR}/${size}/apps/kelvrin.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps COMPONENT kelvrin)
endforeach()

# The programs without a window, once they are built here. Deferred to the end of the top
# directory, so that it does not matter where in it their targets are defined. The install
# test installs them too, so it needs them built, and checks that they are installed.
function(kelvrin_install_daemon_programs)
  foreach(program kelvrind kelvrinctl)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kelvrind)
      if(TARGET kelvrin_tests)
        add_dependencies(kelvrin_tests ${program})
        string(TOUPPER ${program} name)
        target_compile_definitions(kelvrin_tests PRIVATE KELVRIN_INSTALLS_${name})
      endif()
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kelvrin_install_daemon_programs)

# ---- systemd units: the system template in lib/systemd/system, the user unit in
# lib/systemd/user, both below the prefix (/usr in the package). They name /usr/bin/kelvrind;
# an installation under another prefix gets its own path written in at install time. ----
foreach(unit system/kelvrind@.service user/kelvrind.service)
  get_filename_component(name ${unit} NAME)
  get_filename_component(kind ${unit} DIRECTORY)
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/packaging/systemd/${name}\" unit)
    string(REPLACE \"=/usr/bin/kelvrind \" \"=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kelvrind \" unit \"\${unit}\")
    # One staging folder for each prefix: installations into two prefixes may run at once.
    string(MD5 staging \"\${CMAKE_INSTALL_PREFIX}\")
    set(staging \"${CMAKE_BINARY_DIR}/systemd/\${staging}\")
    file(WRITE \"\${staging}/${name}\" \"\${unit}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/${kind}\" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      FILES \"\${staging}/${name}\")
  " COMPONENT kelvrind)
endforeach()

# ---- Copyright and changelog, where Debian looks for them: in each package's own folder ----
# The changelog's newest entry must be this version: a new version needs its entry.
file(STRINGS packaging/changelog KELVRIN_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT KELVRIN_CHANGELOG_TOP MATCHES "^kelvrin \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${KELVRIN_CHANGELOG_TOP}\", "
    "not with an entry for version ${PROJECT_VERSION}")
endif()
# The version has no Debian revision, so the package is native: its changelog is changelog.gz.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/doc/changelog
  COMMAND ${KELVRIN_GZIP} -9nf ${CMAKE_BINARY_DIR}/doc/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the changelog")
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
foreach(package kelvrind kelvrin)
  install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz packaging/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
endforeach()

# ---- The Debian packages: one for each component ----
# kelvrind is what a server or container needs, without a window system; kelvrin adds the
# window program and depends on kelvrind of the same version, so that installing it alone
# gives the whole program.
set(KELVRIN_MAINTAINER "Kelvrin-Projekt <kelvrin@kelvrin.example.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvrin)
set(CPACK_PACKAGE_VENDOR Kelvrin)
set(CPACK_PACKAGE_CONTACT "${KELVRIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVRIN_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kelvrind kelvrin)
set(CPACK_DEBIAN_KELVRIND_PACKAGE_NAME kelvrind)
set(CPACK_DEBIAN_KELVRIN_PACKAGE_NAME kelvrin)
# Each description's first line is its package's synopsis (within 80 characters, as are the
# lines of the long description). No common summary is set: CPack would put it in front of both.
set(KELVRIN_DESCRIPTION_COMMON [=[
Kelvrin überwacht Semaphore-Dateien: Dateien, deren bloßes Vorhandensein ein
Ereignis meldet. Für jede gefundene Datei startet es das dafür eingerichtete
Programm.]=])
set(CPACK_DEBIAN_KELVRIND_DESCRIPTION "Semaphore-Verwaltung ohne Fenster: Dienst kelvrind und Steuerung kelvrinctl
${KELVRIN_DESCRIPTION_COMMON}
.
Dieses Paket enthält kelvrind, das ohne Anzeige als Dienst arbeitet
(systemd-Units für ein Verzeichnis und für den Benutzer), und kelvrinctl,
das Kelvrin von der Kommandozeile steuert. Es braucht kein Fenstersystem
und ist für Server und Container gedacht.")
set(CPACK_DEBIAN_KELVRIN_DESCRIPTION "Semaphore-Verwaltung: startet Programme, sobald eine Semaphore-Datei erscheint
${KELVRIN_DESCRIPTION_COMMON}
.
Dieses Paket enthält das Fensterprogramm kelvrin, das Definitionen,
Zählungen und Status zeigt, mit Hilfe, Menüeintrag und Programmsymbol.
Es bringt kelvrind und kelvrinctl aus dem Paket kelvrind mit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries come from the shared library dependencies of each package's programs.
# procps gives the units' /bin/kill. dosbox runs DOS programs also without a display.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_KELVRIND_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_KELVRIND_PACKAGE_SUGGESTS "dosbox")
# The platform plugins that show windows on a desktop are a package of their own.
set(CPACK_DEBIAN_KELVRIN_PACKAGE_DEPENDS "kelvrind (= ${PROJECT_VERSION}), qt6-qpa-plugins")
set(CPACK_DEBIAN_KELVRIN_PACKAGE_RECOMMENDS "xterm, dosbox, qt6-translations-l10n")
include(CPack)
