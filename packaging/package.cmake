# What the Debian package (scripts/package) installs beyond the two
# binaries: the docs as installed (no source-tree paths in them), the man
# pages, the schema, the reader's systemd unit and its settings, and the
# package's own files (changelog, copyright, lintian overrides, control
# files). Included from CMakeLists.txt before CPack.
set(TELVANE_PKG_SRC ${CMAKE_SOURCE_DIR}/packaging)
set(TELVANE_PKG_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${TELVANE_PKG_OUT})
find_program(GZIP_PROGRAM gzip REQUIRED)

# Made at configure time, which runs again when a source changes; gzip -n
# gives the same bytes every time.
function(telvane_gzip src out)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  execute_process(COMMAND ${GZIP_PROGRAM} -9nc ${src} OUTPUT_FILE ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${src}: ${rc}")
  endif()
endfunction()

# A doc as installed: ARGN are pairs of text and its replacement, for what
# names the source tree. tests/install/check_package.sh fails on any
# build/ or scripts/ left, and on links to files not installed.
function(telvane_installed_doc src out)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(READ ${src} text)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs from to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endwhile()
  set(old "")
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${out} "${text}")
  endif()
endfunction()

telvane_installed_doc(${TELVANE_PKG_SRC}/README.md ${TELVANE_PKG_OUT}/README.md)
telvane_installed_doc(${CMAKE_SOURCE_DIR}/docs/reader.md ${TELVANE_PKG_OUT}/reader.md
  "A command-line reader of the monitoring topic, built into `build/`."
  "A command-line reader of the monitoring topic.")
telvane_installed_doc(${CMAKE_SOURCE_DIR}/docs/records.md ${TELVANE_PKG_OUT}/records.md
  "[proto/monitoring.proto](../proto/monitoring.proto)"
  "[monitoring.proto](../../telvane/monitoring.proto), in share/telvane")
telvane_installed_doc(${CMAKE_SOURCE_DIR}/docs/performance.md ${TELVANE_PKG_OUT}/performance.md
  "`scripts/bench`" "the source tree's bench script"
  "[design.md](design.md)" "the source tree's design notes")
telvane_installed_doc(${CMAKE_SOURCE_DIR}/docs/runbook.md ${TELVANE_PKG_OUT}/runbook.md)
install(FILES ${TELVANE_PKG_OUT}/README.md ${TELVANE_PKG_OUT}/reader.md
        ${TELVANE_PKG_OUT}/records.md ${TELVANE_PKG_OUT}/performance.md ${TELVANE_PKG_OUT}/runbook.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT telvane)

# The schema, beside the Prometheus rules (monitoring/telvane-alerts.yml,
# installed from CMakeLists.txt) in share/telvane.
install(FILES proto/monitoring.proto DESTINATION ${CMAKE_INSTALL_DATADIR}/telvane COMPONENT telvane)

telvane_gzip(${CMAKE_SOURCE_DIR}/docs/man/telvane-reader.1 ${TELVANE_PKG_OUT}/telvane-reader.1.gz)
telvane_gzip(${CMAKE_SOURCE_DIR}/docs/man/telvane.7 ${TELVANE_PKG_OUT}/telvane.7.gz)
install(FILES ${TELVANE_PKG_OUT}/telvane-reader.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT telvane)
install(FILES ${TELVANE_PKG_OUT}/telvane.7.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT telvane)

# The Debian changelog of this native package; its newest entry must be this
# version.
file(STRINGS ${TELVANE_PKG_SRC}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^telvane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not ${PROJECT_VERSION}: ${changelog_head}")
endif()
telvane_gzip(${TELVANE_PKG_SRC}/changelog ${TELVANE_PKG_OUT}/changelog.gz)
install(FILES ${TELVANE_PKG_OUT}/changelog.gz ${TELVANE_PKG_SRC}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT telvane)
install(FILES ${TELVANE_PKG_SRC}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME telvane COMPONENT telvane)

# The unit in the vendor unit directory; its settings in /etc/default. A
# prefix ending in /usr (the package's) puts them in the /etc beside it.
install(FILES ${TELVANE_PKG_SRC}/telvane-reader.service DESTINATION lib/systemd/system COMPONENT telvane)
install(CODE "if(CMAKE_INSTALL_PREFIX MATCHES \"/usr/?$\")
  set(telvane_etc ../etc)
else()
  set(telvane_etc etc)
endif()" COMPONENT telvane)
install(FILES ${TELVANE_PKG_SRC}/telvane-reader.default DESTINATION "\${telvane_etc}/default"
        RENAME telvane-reader COMPONENT telvane)

# Control files: the ldconfig trigger (instead of maintainer scripts calling
# ldconfig), the conffile, and scripts that tell systemd about the unit.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TELVANE_PKG_SRC}/triggers ${TELVANE_PKG_SRC}/conffiles
    ${TELVANE_PKG_SRC}/postinst ${TELVANE_PKG_SRC}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION "Loaded into a librdkafka client through plugin.library.paths, libtelvane
counts what the client produces or consumes per topic-partition and time
window, and publishes it to a monitoring topic of the same cluster.
telvane-reader reads that topic: records as JSON, an audit of produced
against consumed, sessions with their gaps, and Prometheus metrics, also as
a systemd service.")

# Depends, worked out when CPack runs: dpkg-shlibdeps on the binaries, less
# librdkafka1, which is named once with the plug-in's minimum version (the
# plug-in calls the librdkafka that loads it and links none).
configure_file(${TELVANE_PKG_SRC}/cpack-options.cmake.in ${TELVANE_PKG_OUT}/cpack-options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${TELVANE_PKG_OUT}/cpack-options.cmake)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
