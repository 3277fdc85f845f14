# Installs the build in BUILD_DIR into a fresh root that also holds systemd's own units and has
# `systemd-analyze verify` check every unit the install rules put in place, found by their folders
# (systemd's system and user unit folders in /etc and /usr/local/lib), so a unit added to the
# rules is checked without a change here. A unit passes only when verify exits 0 and says nothing.
# User units are verified as units of the root's system manager (systemd-analyze verifies no user
# unit under another root): their keys, their commands and their dependencies' names.
# Run as `cmake -DBUILD_DIR=<build> -P SystemdUnitsTest.cmake`.
execute_process(COMMAND mktemp -d OUTPUT_VARIABLE root OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

function(check_failed message)
  file(REMOVE_RECURSE ${root})
  message(FATAL_ERROR "${message}")
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root} ${CMAKE_COMMAND} --install ${BUILD_DIR}
                RESULT_VARIABLE installed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT installed EQUAL 0)
  check_failed("cmake --install failed (${installed}):\n${output}")
endif()
file(GLOB system_units LIST_DIRECTORIES false ${root}/etc/systemd/system/* ${root}/usr/local/lib/systemd/system/*)
file(GLOB user_units LIST_DIRECTORIES false ${root}/etc/systemd/user/* ${root}/usr/local/lib/systemd/user/*)
list(LENGTH system_units count)
if(count LESS 4)
  check_failed("the install rules put ${count} system units in place, not the daemons' four: ${system_units}")
endif()

foreach(folder /usr/lib/systemd/system /lib/systemd/system)
  if(IS_DIRECTORY ${folder} AND NOT IS_SYMLINK ${folder})
    file(COPY ${folder} DESTINATION ${root}/usr/lib/systemd)
    break()
  endif()
endforeach()
if(NOT EXISTS ${root}/usr/lib/systemd/system/sysinit.target)
  check_failed("systemd's own units are not installed here (scripts/install-deps installs systemd)")
endif()
foreach(unit IN LISTS user_units)
  get_filename_component(name ${unit} NAME)
  file(COPY_FILE ${unit} ${root}/etc/systemd/system/${name})
  list(APPEND system_units ${root}/etc/systemd/system/${name})
endforeach()

foreach(unit IN LISTS system_units)
  execute_process(COMMAND systemd-analyze verify --root=${root} --man=no --generators=no ${unit}
                  RESULT_VARIABLE verified OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT verified EQUAL 0 OR NOT said STREQUAL "")
    check_failed("systemd-analyze verify ${unit} (status ${verified}):\n${said}")
  endif()
  message(STATUS "verified ${unit}")
endforeach()
file(REMOVE_RECURSE ${root})
