# `cmake --install` rules and the Debian package (`cmake --build DIR --target package` gives
# DIR/vexa_<version>_amd64.deb). Installed: the binary, a manual page and the bash, zsh and fish
# completions, all three generated from the built binary's help, and the README. vexa-devserver
# is a development aid and stays out.
include(GNUInstallDirs)

set(VEXA_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
file(MAKE_DIRECTORY ${VEXA_DOCS_DIR})
set(VEXA_MANPAGE ${VEXA_DOCS_DIR}/vexa.1.gz)
set(VEXA_COMPLETIONS ${VEXA_DOCS_DIR}/vexa.bash ${VEXA_DOCS_DIR}/_vexa ${VEXA_DOCS_DIR}/vexa.fish)
add_custom_command(
  OUTPUT ${VEXA_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -DVEXA=$<TARGET_FILE:vexa> -DVERSION=${PROJECT_VERSION}
          -DOUTPUT=${VEXA_DOCS_DIR}/vexa.1 -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  # gzip -n: no name or time stamp in the header, so equal pages give equal bytes.
  COMMAND gzip -9nf ${VEXA_DOCS_DIR}/vexa.1
  DEPENDS vexa ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  COMMENT "Writing the manual page"
  VERBATIM)
add_custom_command(
  OUTPUT ${VEXA_COMPLETIONS}
  COMMAND $<TARGET_FILE:vexa> completion bash > ${VEXA_DOCS_DIR}/vexa.bash
  COMMAND $<TARGET_FILE:vexa> completion zsh > ${VEXA_DOCS_DIR}/_vexa
  COMMAND $<TARGET_FILE:vexa> completion fish > ${VEXA_DOCS_DIR}/vexa.fish
  DEPENDS vexa
  COMMENT "Writing the shell completions"
  VERBATIM)
# Sanitizer builds leave the pages out of `all`: running an instrumented binary while building
# would only slow the test build down.
if(VEXA_SANITIZE)
  add_custom_target(vexa_docs DEPENDS ${VEXA_MANPAGE} ${VEXA_COMPLETIONS})
else()
  add_custom_target(vexa_docs ALL DEPENDS ${VEXA_MANPAGE} ${VEXA_COMPLETIONS})
endif()

install(TARGETS vexa RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VEXA_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VEXA_DOCS_DIR}/vexa.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME vexa)
install(FILES ${VEXA_DOCS_DIR}/_vexa DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${VEXA_DOCS_DIR}/vexa.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ventrel <ventrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "worker client of the Ventrel coordination server for AI coding agents")
set(CPACK_PACKAGE_DESCRIPTION
    "vexa takes tasks from the server's queue, runs each one in its own git worktree with a local
AI engine, lets the agent touch files only through sandboxed role kernels, then commits, pushes,
opens a pull request and reports back. The same binary is the operator's command-line tool for
the server.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vexa_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps names the packages of the libraries the binary links. libcurl and libzip are
# opened at run time (core/http.cpp, setup/updater.cpp), and git and rg are programs the worker
# runs, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git, ripgrep, libcurl4, libzip4")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
# Files owned by root in the archive, whoever builds it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
