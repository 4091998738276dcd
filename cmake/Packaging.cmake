# SPDX-License-Identifier: GPL-3.0-or-later
# Installation and packaging: the two programs, the desktop entry, the icon
# set rendered from the program's own icon code, the autostart template, the
# systemd user unit, the man pages, the record of an installed tree that the
# updater reads, and the Debian package (cpack -G DEB).
#
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release
#   cmake --build build && (cd build && cpack -G DEB)
#   cmake --install build --prefix ~/.local/opt/larkferry
#
# Update settings, fixed at build time:
#   LARKFERRY_UPDATE_PUBLIC_KEY  base64 Ed25519 public key of the release key
#                                (larkferry-sign-release --key KEY.pem --public-key)
#   LARKFERRY_UPDATE_FEED_URL    the feed used when the settings name none

include(GNUInstallDirs)

set(LARKFERRY_UPDATE_PUBLIC_KEY "" CACHE STRING
    "Base64 Ed25519 public key that release archives are verified with (empty: no update is installed)")
set(LARKFERRY_UPDATE_FEED_URL "" CACHE STRING
    "Update feed used when the setting UpdateFeedURL is absent (empty: no updates)")
set(LARKFERRY_PACKAGE_MAINTAINER "Larkferry developers <maintainers@larkferry.invalid>" CACHE STRING
    "Maintainer of the Debian package and its changelog: name <address>")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

add_subdirectory(tools)

if(TARGET larkferry_app)
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/app/update/shared.cc TARGET_DIRECTORY larkferry_app
               APPEND PROPERTY COMPILE_DEFINITIONS
               LARKFERRY_UPDATE_PUBLIC_KEY="${LARKFERRY_UPDATE_PUBLIC_KEY}"
               LARKFERRY_UPDATE_FEED_URL="${LARKFERRY_UPDATE_FEED_URL}")
endif()
# The updater's test signs its releases with the tool.
if(TARGET feed_updater_test)
  target_compile_definitions(feed_updater_test PRIVATE
    LARKFERRY_SIGN_RELEASE="$<TARGET_FILE:larkferry-sign-release>")
  add_dependencies(feed_updater_test larkferry-sign-release)
endif()

set(dist ${PROJECT_SOURCE_DIR}/dist)
set(generated ${PROJECT_BINARY_DIR}/dist)
file(MAKE_DIRECTORY ${generated})

# Desktop entry; the autostart template and the systemd user unit of the
# headless mode name the programs where they are installed, which is known
# only when installing (cmake --install --prefix, or /usr for the package).
install(FILES ${dist}/larkferry.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# What software centres list (appstreamcli validate checks it).
install(FILES ${dist}/org.larkferry.Larkferry.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${dist}/larkferry.service ${dist}/larkferry-autostart.desktop)
install(CODE "set(larkferry_dist \"${dist}\")
              set(larkferry_bindir \"${CMAKE_INSTALL_BINDIR}\")
              set(larkferry_datadir \"${CMAKE_INSTALL_DATADIR}\")")
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(bin "${CMAKE_INSTALL_PREFIX}/${larkferry_bindir}")
  file(READ "${larkferry_dist}/larkferry.service" unit)
  string(REPLACE "/usr/local/bin/" "${bin}/" unit "${unit}")
  string(REPLACE "cp dist/larkferry.service ~/.config/systemd/user/ && " "" unit "${unit}")
  file(READ "${larkferry_dist}/larkferry-autostart.desktop" autostart)
  string(REPLACE "@LARKFERRY_PROGRAM@" "${bin}/larkferry" autostart "${autostart}")
  foreach(pair "lib/systemd/user/larkferry.service|unit"
               "${larkferry_datadir}/larkferry/larkferry-autostart.desktop|autostart")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 path)
    list(GET pair 1 text)
    message(STATUS "Installing: ${root}/${path}")
    file(WRITE "${root}/${path}" "${${text}}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${path}")
  endforeach()
]])

# Man pages and the package's changelog, compressed as Debian wants them.
set(compressed)
foreach(page larkferry.1 larkferryctl.1 changelog)
  configure_file(${dist}/${page} ${generated}/${page} @ONLY)
  add_custom_command(OUTPUT ${generated}/${page}.gz
                     COMMAND gzip -9nf -k ${generated}/${page}
                     DEPENDS ${generated}/${page} VERBATIM)
  list(APPEND compressed ${generated}/${page}.gz)
endforeach()
add_custom_target(larkferry_docs ALL DEPENDS ${compressed})
install(FILES ${generated}/larkferry.1.gz ${generated}/larkferryctl.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated}/changelog.gz ${dist}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/larkferry)

# Icons: rendered at build time by the program's own drawing code.
if(TARGET larkferry-render-icons)
  set(icons ${PROJECT_BINARY_DIR}/icons)
  add_custom_command(
    OUTPUT ${icons}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${icons}/hicolor
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:larkferry-render-icons> ${icons}
    COMMAND ${CMAKE_COMMAND} -E touch ${icons}/stamp
    DEPENDS larkferry-render-icons VERBATIM)
  add_custom_target(larkferry_icons ALL DEPENDS ${icons}/stamp)
  install(DIRECTORY ${icons}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
endif()

# The record of the installed tree, written last: the version and every file
# installed, which the updater needs before it replaces the tree.
install(CODE "set(larkferry_tree_version \"${PROJECT_VERSION}\")")
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(record "share/larkferry/installation.json")
  set(files "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    foreach(prefix "${root}/" "${CMAKE_INSTALL_PREFIX}/")
      string(LENGTH "${prefix}" length)
      string(SUBSTRING "${file}" 0 ${length} head)
      if(head STREQUAL prefix)
        string(SUBSTRING "${file}" ${length} -1 relative)
        if(NOT relative STREQUAL record)
          string(APPEND files "    \"${relative}\",\n")
        endif()
        break()
      endif()
    endforeach()
  endforeach()
  string(REGEX REPLACE ",\n$" "\n" files "${files}")
  message(STATUS "Installing: ${root}/${record}")
  file(WRITE "${root}/${record}"
       "{\n  \"version\": \"${larkferry_tree_version}\",\n  \"files\": [\n${files}  ]\n}\n")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${record}")
]])

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkferry)
set(CPACK_PACKAGE_VENDOR "Larkferry developers")
set(CPACK_PACKAGE_CONTACT "${LARKFERRY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray application that moves finished downloads to a NAS")
set(CPACK_PACKAGE_DESCRIPTION
    "Larkferry keeps ~/Downloads a normal folder on the local disk while moving\n\
completed downloads to a folder on a mounted network share. Every move is\n\
journaled and verified by SHA-256 manifests before the local copy is removed,\n\
and nothing on the share is ever overwritten. The package holds the tray\n\
application larkferry and the command-line front larkferryctl, with a\n\
systemd user unit for running without a desktop.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt finds its platform plugins at run time: shlibdeps cannot see them. The
# X11 plugin lives in libqt6gui6; the tray needs a status notifier host or an
# XEmbed tray, which the desktop provides. GVFS mounts the SMB share again.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6gui6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gvfs-backends, gvfs-fuse")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
include(CPack)
