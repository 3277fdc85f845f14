# The Debian package: one package "orvanta" of everything the install rules put in place (the
# programs with their signatures, the daemons' units, the polkit actions, Quarn), made by CPack's
# DEB generator (`cpack -G DEB` in the build folder). The programs are packaged as built, never
# stripped: each signature covers its program's exact bytes. Test builds are excluded from all
# installs, so never packaged. The maintainer scripts (packaging/debian) reload systemd and
# enable the daemon's socket and service on install, and stop and disable the units on removal.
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "clamav, clamav-daemon, polkitd | policykit-1, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(ORVANTA_BUILD_TESTS)
  # The package as it is made: its files, their modes and owners, and its maintainer scripts.
  add_test(NAME debian_package
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPOLKIT_POLICY=${ORVANTA_VENDOR_PREFIX}.OrvantaHelperTool.policy
                   -P ${PROJECT_SOURCE_DIR}/cmake/tests/DebianPackageTest.cmake)
  set_tests_properties(debian_package PROPERTIES TIMEOUT 300)
endif()
