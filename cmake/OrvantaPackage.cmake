# The Debian package: one package "orvanta" of everything the install rules put in place (the
# programs with their signatures, the daemons' units, the polkit actions, Quarn), made by CPack's
# DEB generator (`cpack -G DEB` in the build folder). The programs are packaged as built, never
# stripped: each signature covers its program's exact bytes. Test builds are excluded from all
# installs, so never packaged. The maintainer scripts (packaging/debian) reload systemd and
# enable the daemon's socket and service on install, and on removal take the product off the
# machine in the daemon's uninstall order (prerm).
set(ORVANTA_PACKAGE_MAINTAINER "Orvanta developers <developers@orvanta.invalid>" CACHE STRING
    "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvanta)
set(CPACK_PACKAGE_VENDOR Orvanta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Anti-malware scanner built around the ClamAV engine")
set(CPACK_PACKAGE_DESCRIPTION
    "A root helper daemon scans files, folders and volumes on demand, on schedules\nand on access, quarantines what it finds and keeps the engine's databases\ncurrent; Quarn drives it from the command line.")
set(CPACK_PACKAGE_CONTACT "${ORVANTA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANTA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The install rules name absolute folders (/usr/local/libexec/orvanta, /etc/systemd/system): the
# package holds them where they stand, and Quarn under the install prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "clamav, clamav-daemon, polkitd, systemd")
# The package's changelog, compressed as Debian keeps it (gzip -9n: no name or time inside, so the
# same build makes the same file); a component of its own, so only the package holds it.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/packaging/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
                   COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/packaging/debian/changelog > ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(ov_package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz DESTINATION /usr/share/doc/orvanta COMPONENT package-doc)
# prerm names the vendor prefix's jobs.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/prerm.in ${PROJECT_BINARY_DIR}/packaging/debian/prerm @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_BINARY_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(ORVANTA_BUILD_TESTS)
  # The package as it is made: its files, their modes and owners, and its maintainer scripts.
  add_test(NAME debian_package
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPOLKIT_POLICY=${ORVANTA_VENDOR_PREFIX}.OrvantaHelperTool.policy
                   -P ${PROJECT_SOURCE_DIR}/cmake/tests/DebianPackageTest.cmake)
  set_tests_properties(debian_package PROPERTIES TIMEOUT 300)
  # Every unit the install rules put in place, verified by systemd-analyze.
  add_test(NAME systemd_units
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/tests/SystemdUnitsTest.cmake)
  set_tests_properties(systemd_units PROPERTIES TIMEOUT 120)
endif()
