# Install rules for the product and its Debian package: `cmake --install <build> --prefix <dir>`
# lays out the program, its desktop entry and its icons, and `cpack -G DEB` in the build tree packs
# the same files. The sanitizer and fuzzing builds ship nothing, and the product exists only once
# the page has been built.
if(QUORVEL_SANITIZE OR QUORVEL_FUZZ OR NOT TARGET quorvel)
    return()
endif()

include(GNUInstallDirs)

set(QUORVEL_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}/../packaging")
set(QUORVEL_ICON_DIR "${CMAKE_CURRENT_LIST_DIR}/../icons")
# Named after the application identifier, like the desktop entry, so that menus and docks find the
# icon the entry names.
set(QUORVEL_ICON_NAME "pl.quorvel.desktop")

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${QUORVEL_PACKAGING_DIR}/pl.quorvel.desktop.desktop"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The bundle's PNG icons in the sizes the icon theme knows; the @2x picture of 128 is 256 pixels.
foreach(icon IN ITEMS "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
    string(REPLACE "=" ";" icon "${icon}")
    list(GET icon 0 file)
    list(GET icon 1 size)
    install(FILES "${QUORVEL_ICON_DIR}/${file}"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
        RENAME ${QUORVEL_ICON_NAME}.png)
endforeach()

# The package's notices, where Debian keeps them: the copyright file as it is, the changelog
# compressed as dpkg's tools expect (best compression, no name or time stamp in the gzip header, so
# that two builds give the same bytes).
set(QUORVEL_PACKAGE_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/vexa-qn")
set(QUORVEL_CHANGELOG_GZ "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${QUORVEL_CHANGELOG_GZ}"
    COMMAND ${CMAKE_COMMAND} -E copy "${QUORVEL_PACKAGING_DIR}/changelog" "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog"
    COMMAND gzip -9nf "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog"
    DEPENDS "${QUORVEL_PACKAGING_DIR}/changelog"
    VERBATIM)
add_custom_target(quorvel_package_notices ALL DEPENDS "${QUORVEL_CHANGELOG_GZ}")
install(FILES "${QUORVEL_PACKAGING_DIR}/copyright" "${QUORVEL_CHANGELOG_GZ}" DESTINATION ${QUORVEL_PACKAGE_DOC_DIR})

# The package facts of the application description (name, version, summary), with the maintainer
# and the longer description that a Debian package carries besides.
set(CPACK_PACKAGE_NAME "vexa-qn")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvel - aplikacja desktopowa")
# Debian shows the longer description as it is written, so its lines are kept short here.
set(CPACK_PACKAGE_DESCRIPTION [[
Quorvel to przestrzeń robocza do prowadzenia śledztw. Program otwiera
jedno okno ze stroną aplikacji wbudowaną w plik wykonywalny, zapamiętuje
foldery, do których użytkownik dał dostęp, zapisuje eksportowane pliki,
pokazuje pliki i foldery w menedżerze plików, otwiera odnośniki w
przeglądarce i pobiera obrazy z sieci, ufając tylko wbudowanym
publicznym certyfikatom głównym.]])
set(CPACK_PACKAGE_CONTACT "Quorvel <pakiety@quorvel.pl>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
# The libraries come from the binary itself (dpkg-shlibdeps); the system opener is a program, so it
# is named.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_GENERATOR "DEB")
include(CPack)

# Makes the package and checks its files, its fields and notices (with lintian where it is
# installed), its desktop entry, the root certificates built into its program and that the program
# starts on its own; also checks that `cmake --install` lays out the same files.
find_program(XVFB_RUN xvfb-run)
if(XVFB_RUN AND TARGET wm_delete_window)
    add_test(NAME package_test
        COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24"
                bash ${QUORVEL_PACKAGING_DIR}/check_package.sh ${CMAKE_BINARY_DIR} $<TARGET_FILE:wm_delete_window>)
    set_tests_properties(package_test PROPERTIES TIMEOUT 300 LABELS package)
endif()

# The root certificate check itself: it passes the program as built and fails a program that
# carries an authority added to a copy of the machine's trust store.
add_test(NAME package_roots_test
    COMMAND bash ${QUORVEL_PACKAGING_DIR}/check_roots_test.sh $<TARGET_FILE:quorvel> ${CMAKE_C_COMPILER})
set_tests_properties(package_roots_test PROPERTIES TIMEOUT 120 LABELS package)
