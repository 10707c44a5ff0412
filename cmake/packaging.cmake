# What `cmake --install` puts under the prefix, and the Debian package CPack makes of it: the
# program, its menu entry, icon, AppStream metadata, manual page, copyright file and changelog.
include(GNUInstallDirs)

# Who answers for the package. The Maintainer field, the changelog, the copyright file and the
# AppStream metadata all take the address from here.
set(KELDRAVON_MAINTAINER_NAME "KELDRAVON developers")
set(KELDRAVON_MAINTAINER_EMAIL "keldravon-developers@example.org")
set(KELDRAVON_MAINTAINER "${KELDRAVON_MAINTAINER_NAME} <${KELDRAVON_MAINTAINER_EMAIL}>")
# Where the repository is published: software centres fetch the screenshot from there. A
# placeholder until it is; AppStream takes only a web address, not a path in the sources.
set(KELDRAVON_REPOSITORY_URL "https://example.org/keldravon")
# The AppStream id; the menu entry is named after it so that software centres can pair them.
set(KELDRAVON_ID org.example.keldravon)
set(KELDRAVON_SUMMARY "Desktop instrument: 37 coloured circles for the notes C3 to C6")

set(package_sources ${PROJECT_SOURCE_DIR}/data)
set(package_staged ${PROJECT_BINARY_DIR}/packaging)
# Read below with file(READ); a change to them configures again, as the templates do.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE
             ${package_sources}/description.txt)

# The changelog is the record of releases: its newest entry must be this version, and its date
# is the release date the manual page and the AppStream metadata show.
file(STRINGS ${package_sources}/changelog.in changelog)
list(GET changelog 0 newest)
if(NOT newest MATCHES "^keldravon \\(([^)]+)\\)" OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "data/changelog.in: the newest entry must be for version ${PROJECT_VERSION}")
endif()
list(FILTER changelog INCLUDE REGEX "^ -- ")
list(GET changelog 0 signature)
if(NOT signature MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "data/changelog.in: the newest entry has no date in the form 'Wed, 16 Dec 2026'")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1")
foreach(part month day)
  string(LENGTH "${${part}}" digits)
  if(digits EQUAL 1)
    set(${part} 0${${part}})
  endif()
endforeach()
set(KELDRAVON_RELEASE_DATE ${year}-${month}-${day})

# LICENSE is the one copy of the licence: the copyright file quotes it in Debian's layout (each
# line indented by one space, an empty line written as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" copyright_line "${license}")
set(KELDRAVON_COPYRIGHT ${CMAKE_MATCH_1})
string(REGEX REPLACE "^.*\n(Permission is hereby granted)" "\\1" text "${license}")
string(STRIP "${text}" text)
string(REPLACE "\n\n" "\n.\n" text "${text}")
string(REPLACE "\n" "\n " KELDRAVON_LICENSE_TEXT " ${text}")

# One description for the package and the software centres: paragraphs parted by empty lines.
file(READ ${package_sources}/description.txt description)
string(STRIP "${description}" description)
string(REPLACE "\n\n" "</p>\n    <p>" paragraphs "${description}")
set(KELDRAVON_DESCRIPTION_XML "    <p>${paragraphs}</p>")

configure_file(${package_sources}/changelog.in ${package_staged}/changelog @ONLY)
configure_file(${package_sources}/copyright.in ${package_staged}/copyright @ONLY)
configure_file(${package_sources}/keldravon.1.in ${package_staged}/keldravon.1 @ONLY)
configure_file(${package_sources}/${KELDRAVON_ID}.metainfo.xml.in ${package_staged}/${KELDRAVON_ID}.metainfo.xml @ONLY)
# Debian wants the changelog and manual pages compressed, at the best ratio and without a
# timestamp, so that the same sources make the same package.
foreach(file changelog keldravon.1)
  execute_process(COMMAND gzip -9nkf ${package_staged}/${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

install(TARGETS keldravon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripping install (CPack's, or --strip) also drops the compiler's .comment and .note
# sections, as Debian's own packaging tools do.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/keldravon\" COMMAND_ERROR_IS_FATAL ANY)
endif()")
install(FILES ${package_sources}/${KELDRAVON_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_BINARY_DIR}/keldravon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${package_staged}/${KELDRAVON_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${package_staged}/keldravon.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${package_staged}/copyright ${package_staged}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keldravon)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${KELDRAVON_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION "${description}")
set(CPACK_PACKAGE_CONTACT "${KELDRAVON_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_STRIP_FILES ON)
# Shared-library dependencies come from dpkg-shlibdeps; Qt's platform plugins are loaded at run
# time, so the package that holds them is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# A sound server's ALSA route; PipeWire's JACK library, with which the notes play inside
# PipeWire's graph (without it, through ALSA); Qt's Wayland platform plugin, so that a Wayland
# desktop runs the window natively rather than through Xwayland (without it Qt falls back to X11).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-alsa, pipewire-jack, qt6-wayland")
include(CPack)

# The running window names its menu entry, so that a Wayland shell shows the entry's icon and
# name for it (X11 matches the entry's StartupWMClass instead); --version prints the version.
target_compile_definitions(shell PRIVATE KELDRAVON_DESKTOP_ID="${KELDRAVON_ID}" KELDRAVON_VERSION="${PROJECT_VERSION}")
