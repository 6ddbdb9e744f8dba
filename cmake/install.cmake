# What `cmake --install` puts in place and what the Debian package holds: the program, its manual
# page and its completion scripts. The page and the scripts are written at build time by the
# program's own code, so they always match the command table they come from.
include(GNUInstallDirs)

# Writes vorlik(1) from the command registry and the README's settings table.
add_executable(vorlik-manpage src/manpage.cpp)
target_link_libraries(vorlik-manpage PRIVATE vorlik_cli)

set(VORLIK_SHARE_DIR ${CMAKE_BINARY_DIR}/share)
add_custom_command(
  OUTPUT ${VORLIK_SHARE_DIR}/vorlik.1 ${VORLIK_SHARE_DIR}/vorlik.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORLIK_SHARE_DIR}
  COMMAND vorlik-manpage ${CMAKE_SOURCE_DIR}/README.md ${VORLIK_SHARE_DIR}/vorlik.1
  COMMAND gzip -9nkf ${VORLIK_SHARE_DIR}/vorlik.1
  DEPENDS vorlik-manpage ${CMAKE_SOURCE_DIR}/README.md
  COMMENT "Writing the manual page vorlik(1)"
  VERBATIM)

# Each completion script exactly as `vorlik completion SHELL` prints it.
set(VORLIK_COMPLETIONS)
foreach(shell bash zsh fish)
  set(script ${VORLIK_SHARE_DIR}/completion.${shell})
  add_custom_command(
    OUTPUT ${script}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VORLIK_SHARE_DIR}
    COMMAND sh -c "VORLIK_SKIP_UPDATE_CHECK=1 \"$0\" completion \"$1\" >\"$2\""
            $<TARGET_FILE:vorlik> ${shell} ${script}
    DEPENDS vorlik
    COMMENT "Writing the ${shell} completion script"
    VERBATIM)
  list(APPEND VORLIK_COMPLETIONS ${script})
endforeach()

# The Debian changelog of this release; a package without one is rejected by lintian.
string(TIMESTAMP VORLIK_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(VORLIK_MAINTAINER "vorlik developers <releases@vorlik.dev>")
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${VORLIK_SHARE_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${VORLIK_SHARE_DIR}/changelog.gz
  COMMAND gzip -9nkf ${VORLIK_SHARE_DIR}/changelog
  DEPENDS ${VORLIK_SHARE_DIR}/changelog
  VERBATIM)

# A sanitizer tree installs nothing: it does not write them unless asked.
if(VORLIK_SANITIZE)
  set(share_in_all "")
else()
  set(share_in_all ALL)
endif()
add_custom_target(vorlik_share ${share_in_all}
  DEPENDS ${VORLIK_SHARE_DIR}/vorlik.1.gz ${VORLIK_COMPLETIONS} ${VORLIK_SHARE_DIR}/changelog.gz)

install(TARGETS vorlik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VORLIK_SHARE_DIR}/vorlik.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VORLIK_SHARE_DIR}/completion.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vorlik)
install(FILES ${VORLIK_SHARE_DIR}/completion.zsh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions RENAME _vorlik)
install(FILES ${VORLIK_SHARE_DIR}/completion.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d RENAME vorlik.fish)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${VORLIK_SHARE_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `cpack -G DEB` in a Release tree (make deb).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlik)
set(CPACK_PACKAGE_VERSION ${VORLIK_VERSION})
set(CPACK_PACKAGE_CONTACT ${VORLIK_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for a hosted container platform")
# The long description; CPack puts the summary above it.
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "vorlik drives the platform's control plane from a terminal: sign in, deploy"
       "the current folder through a guided checklist, follow builds and rollouts,"
       "manage apps, and reach every other resource kind through one command family.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vorlik.dev")
# The C and C++ runtimes from the binary; libcurl and libarchive are opened at run time, so no
# tool can see them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libarchive13")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

# The release tests: each path a user installs by, end to end, against a local npm registry
# (tests/release/node_modules, from scripts/bootstrap). They run once, in the gcc tree (label
# "once").
if(VORLIK_TESTS AND NOT VORLIK_SANITIZE AND VORLIK_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  math(EXPR next_patch "${CMAKE_MATCH_3} + 1")
  set(next "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${next_patch}")
  # The same program built as the next release: what the tests publish as an update. Its own
  # definition of the release string keeps the core floor's out of the link.
  add_executable(vorlik-next-release src/main.cpp tests/release/next_version.cpp)
  target_link_libraries(vorlik-next-release PRIVATE vorlik_cli)
  target_compile_definitions(vorlik-next-release PRIVATE VORLIK_NEXT_VERSION="${next}")
  set(release_tests ${CMAKE_SOURCE_DIR}/tests/release)
  add_test(NAME release.npm_package
           COMMAND ${release_tests}/npm_package_test.sh $<TARGET_FILE:vorlik>
                   $<TARGET_FILE:vorlik-next-release> ${next})
  add_test(NAME release.install_script
           COMMAND ${release_tests}/install_script_test.sh $<TARGET_FILE:vorlik>
                   $<TARGET_FILE:vorlik-next-release> ${next})
  add_test(NAME release.make_install COMMAND ${release_tests}/install_test.sh ${CMAKE_BINARY_DIR}
                                             ${CMAKE_SOURCE_DIR})
  add_test(NAME release.deb COMMAND ${release_tests}/deb_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(release.npm_package release.install_script release.make_install release.deb
                       PROPERTIES LABELS "release;once" TIMEOUT 300 COST 10)
endif()
