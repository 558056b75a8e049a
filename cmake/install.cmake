# Installing skiffctl like any other tool: `cmake --install` puts the programs,
# their manual pages, the shell completions and skiffd's systemd user unit in
# the usual places under the prefix; `cpack -G DEB` (scripts/package) makes a
# Debian package of the same files.
include(GNUInstallDirs)

install(TARGETS skiffctl skiffd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The completion scripts find their helper beside skiffctl as
# ../libexec/skiffctl/skiffctl-complete, whatever the prefix.
install(TARGETS skiffctl-complete RUNTIME DESTINATION libexec/skiffctl)
install(FILES ${PROJECT_BINARY_DIR}/share/man/man1/skiffctl.1
              ${PROJECT_BINARY_DIR}/share/man/man1/skiffd.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/share/man/man5/deploy.yml.5
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
# The demo project, as the format's page refers to it; what a run of it in
# exec mode leaves behind (out/, dist/) stays out.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        USE_SOURCE_PERMISSIONS PATTERN out EXCLUDE PATTERN dist EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/share/bash-completion/completions/skiffctl
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
# Debian's zsh looks in vendor-completions; site-functions is for the
# administrator's own functions.
install(FILES ${PROJECT_BINARY_DIR}/share/zsh/vendor-completions/_skiffctl
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${PROJECT_BINARY_DIR}/share/fish/vendor_completions.d/skiffctl.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
# The unit names skiffd by its absolute path, known only when installing:
# `cmake --install --prefix P` and the package (prefix /usr) each get theirs,
# made in a folder of that prefix's own, so installs to two prefixes at once
# do not write one file.
install(CODE "
  set(SKIFFD_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/skiffd\")
  string(MD5 unit_dir \"\${CMAKE_INSTALL_PREFIX}\")
  set(unit \"${PROJECT_BINARY_DIR}/packaging/\${unit_dir}/skiffd.service\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/skiffd.service.in\" \"\${unit}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       FILES \"\${unit}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skiffctl)
set(CPACK_PACKAGE_CONTACT "skiffctl developers <skiffctl-dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "deploys the services of a project through the Deploy service")
set(CPACK_PACKAGE_DESCRIPTION
    "skiffctl reads a deploy.yml, publishes its services' jobs to the Deploy service and follows their logs. skiffd is a local stand-in of the Deploy service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Dependencies from the shared libraries the programs link (dpkg-shlibdeps),
# plus libcurl, which skiffctl opens with dlopen on first use and the linker
# therefore never sees: libcurl.so.4 of Debian's OpenSSL flavour. skiffd's
# state database, SQLite, is named as well, so that the package says what
# it keeps its state with even where the scan is switched off.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libsqlite3-0")
# The bash completion is loaded by bash-completion; zsh and fish read theirs
# on their own.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_STRIP_FILES ON)
include(CPack)
