# What the Debian package installs besides the program, and how CPack makes the package. Included
# only in a build for a package (QV_PACKAGED, set by scripts/package), which also names the restic
# the package carries: QV_RESTIC_ROOT is Debian's restic package unpacked (dpkg-deb -x), and
# QV_RESTIC_DEB_VERSION its version.
#
# CPack rather than a debian/ folder with debhelper: the package is made from the same CMake
# project in a build folder of its own (build-package/), incrementally and through ccache, and
# nothing is written into the checkout or beside it.
set(QV_RESTIC_ROOT "" CACHE PATH "Debian's restic package, unpacked")
set(QV_RESTIC_DEB_VERSION "" CACHE STRING "The version of that restic package")
set(QV_HOMEPAGE "https://quorvel.app" CACHE STRING "The program's home page")
set(QV_MAINTAINER "Quorvel developers <packages@quorvel.app>" CACHE STRING "The package's maintainer")
if(NOT EXISTS "${QV_RESTIC_ROOT}/usr/bin/restic" OR NOT EXISTS "${QV_RESTIC_ROOT}/usr/share/doc/restic/copyright")
  message(FATAL_ERROR "QV_RESTIC_ROOT: no unpacked restic package at \"${QV_RESTIC_ROOT}\" (scripts/package makes it)")
endif()
find_program(QV_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(QV_GZIP gzip REQUIRED)

include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_qv_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_qv_out ${CMAKE_BINARY_DIR}/packaging)
set(QV_PACKAGE_VERSION "${_QV_BUILD_VERSION}")
set(_qv_id app.quorvel.Quorvel)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(_qv_when "$ENV{SOURCE_DATE_EPOCH}")
else()
  string(TIMESTAMP _qv_when "%s" UTC)
endif()
string(TIMESTAMP QV_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP QV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Texts with the version, the date and the restic version filled in.
configure_file(${_qv_pkg}/${_qv_id}.metainfo.xml.in ${_qv_out}/${_qv_id}.metainfo.xml @ONLY)
configure_file(${_qv_pkg}/quorvel.1 ${_qv_out}/quorvel.1 @ONLY)
configure_file(${_qv_pkg}/changelog.in ${_qv_out}/changelog @ONLY)
configure_file(${_qv_pkg}/copyright.in ${_qv_out}/copyright.head @ONLY)
file(READ ${_qv_out}/copyright.head _qv_head)
file(READ ${QV_RESTIC_ROOT}/usr/share/doc/restic/copyright _qv_restic_copyright)
file(WRITE ${_qv_out}/copyright.new "${_qv_head}${_qv_restic_copyright}")
configure_file(${_qv_out}/copyright.new ${_qv_out}/copyright COPYONLY)

# The icon in the sizes menus and launchers ask for, drawn from the one SVG; the man page and the
# changelog compressed as Debian keeps them (no name or time stamp in the gzip header).
set(_qv_icon_sizes 16 24 32 48 64 128 256)
set(_qv_made "")
foreach(size IN LISTS _qv_icon_sizes)
  set(png ${_qv_out}/icons/${size}x${size}/${_qv_id}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_qv_out}/icons/${size}x${size}
    COMMAND ${QV_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${_qv_pkg}/${_qv_id}.svg
    DEPENDS ${_qv_pkg}/${_qv_id}.svg VERBATIM)
  list(APPEND _qv_made ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
foreach(doc quorvel.1 changelog)
  add_custom_command(OUTPUT ${_qv_out}/${doc}.gz
    COMMAND ${QV_GZIP} -9nkf ${_qv_out}/${doc}
    DEPENDS ${_qv_out}/${doc} VERBATIM)
  list(APPEND _qv_made ${_qv_out}/${doc}.gz)
endforeach()
add_custom_target(qv_package_files ALL DEPENDS ${_qv_made})

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# After the strip: the compiler's version notes are not needed at run time either.
install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorvel\" COMMAND_ERROR_IS_FATAL ANY)")
# Beside the program as it looks for it: <prefix>/lib/quorvel, never a multiarch folder.
install(PROGRAMS ${QV_RESTIC_ROOT}/usr/bin/restic DESTINATION lib/quorvel)
install(FILES ${_qv_pkg}/${_qv_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_qv_out}/${_qv_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_qv_pkg}/${_qv_id}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${_qv_out}/quorvel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_qv_pkg}/quorvel.service DESTINATION lib/systemd/user)
install(FILES ${_qv_out}/copyright ${_qv_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_qv_pkg}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME quorvel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION "${QV_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quorvel developers")
set(CPACK_PACKAGE_CONTACT "${QV_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "backups of websites and databases from your servers")
# The long description, wrapped for an 80-column terminal.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Quorvel keeps backups of web sites that live on your own Linux servers."
  "For each project it logs in over SSH, dumps the site's MySQL or MariaDB"
  "database with the server's own dump tool, mirrors the site's files into a"
  "local working copy, and saves that copy as a snapshot in a local encrypted"
  "restic archive, which it prunes, checks and copies to further places."
  "Backups run on schedules from the notification area, and results can go to"
  "a Telegram chat. Without a desktop, a systemd user unit serves the same"
  "program to a browser through an SSH tunnel.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QV_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_MAINTAINER}")
# Dependencies are the libraries the program and restic link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
