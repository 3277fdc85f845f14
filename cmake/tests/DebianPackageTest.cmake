# Makes the Debian package of the build in BUILD_DIR into a fresh folder and checks what it holds:
# each program with its signature and its mode, the daemons' units, the polkit actions, the signed
# engine archive, no test
# build, and maintainer scripts that reload systemd and enable the daemon's socket and service.
# Run as `cmake -DBUILD_DIR=<build> -DPOLKIT_POLICY=<policy file name> -P DebianPackageTest.cmake`.
execute_process(COMMAND mktemp -d OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

function(check_failed message)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "${message}")
endfunction()

execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${work}
                RESULT_VARIABLE made OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB packages ${work}/*.deb)
list(LENGTH packages count)
if(NOT made EQUAL 0 OR NOT count EQUAL 1)
  check_failed("cpack made ${count} packages (status ${made}):\n${output}")
endif()

execute_process(COMMAND dpkg-deb --contents ${packages} OUTPUT_VARIABLE contents RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  check_failed("dpkg-deb --contents failed")
endif()
# One line per entry: "<mode> <owner>/<group> <size> <date> <time> ./<path>".
set(policy ${POLKIT_POLICY})
set(expected
    "-r-xr--r-- root/root .* ./usr/local/libexec/orvanta/OrvantaHelperTool\n"
    "-rw-r--r-- root/root .* ./usr/local/libexec/orvanta/OrvantaHelperTool.sig\n"
    "-r-xr--r-- root/root .* ./usr/local/libexec/orvanta/OrvantaHelperToolUpdater\n"
    "-rw-r--r-- root/root .* ./usr/local/libexec/orvanta/OrvantaHelperToolUpdater.sig\n"
    "-rwx--x--x root/root .* ./usr/local/bin/Quarn\n"
    "-rw-r--r-- root/root .* ./usr/local/bin/Quarn.sig\n"
    "-rw-r--r-- root/root .* ./etc/systemd/system/OrvantaHelperTool.socket\n"
    "-rw-r--r-- root/root .* ./etc/systemd/system/OrvantaHelperTool.service\n"
    "-rw-r--r-- root/root .* ./etc/systemd/system/OrvantaHelperToolUpdater.socket\n"
    "-rw-r--r-- root/root .* ./etc/systemd/system/OrvantaHelperToolUpdater.service\n"
    "-rw-r--r-- root/root .* ./usr/share/polkit-1/actions/${policy}\n"
    "-rw-r--r-- root/root .* ./usr/local/share/orvanta/Orvanta_Scanning_Engine[.]zip\n"
    "-rw-r--r-- root/root .* ./usr/local/share/orvanta/Orvanta_Scanning_Engine[.]zip[.]signature\n"
    "-rw-r--r-- root/root .* ./usr/share/doc/orvanta/changelog.gz\n")
foreach(entry IN LISTS expected)
  if(NOT contents MATCHES "${entry}")
    check_failed("the package lacks ${entry}it holds:\n${contents}")
  endif()
endforeach()
if(contents MATCHES "test-build|helper_updater_test_build|_tests")
  check_failed("the package holds a test program:\n${contents}")
endif()

# The programs are the build's own bytes, so their signatures still hold.
execute_process(COMMAND dpkg-deb -x ${packages} ${work}/root COMMAND_ERROR_IS_FATAL ANY)
foreach(program helper-daemon/OrvantaHelperTool helper-updater/OrvantaHelperToolUpdater cli/Quarn)
  get_filename_component(name ${program} NAME)
  file(GLOB_RECURSE packaged ${work}/root/usr/local/*/${name})
  file(SHA256 ${BUILD_DIR}/${program} built)
  file(SHA256 ${packaged} shipped)
  if(NOT built STREQUAL shipped)
    check_failed("${name} in the package is not the signed build (${packaged})")
  endif()
endforeach()

execute_process(COMMAND dpkg-deb -e ${packages} ${work}/control COMMAND_ERROR_IS_FATAL ANY)
file(READ ${work}/control/postinst postinst)
file(READ ${work}/control/prerm prerm)
foreach(text "systemctl daemon-reload" "systemctl enable OrvantaHelperTool.socket OrvantaHelperTool.service")
  string(FIND "${postinst}" "${text}" at)
  if(at EQUAL -1)
    check_failed("postinst does not run '${text}':\n${postinst}")
  endif()
endforeach()
string(FIND "${prerm}" "systemctl disable --now OrvantaHelperTool.service OrvantaHelperTool.socket" at)
if(at EQUAL -1)
  check_failed("prerm does not stop and disable the daemon:\n${prerm}")
endif()
# The uninstall order on removal, with the vendor prefix filled in.
set(previous -1)
foreach(step "stop \"$agent.service\"" "rm -f \"/etc/systemd/user/$agent.service\"" "disable --now \"$engine.service\""
             "rm -rf /usr/local/Orvanta3" "disable --now OrvantaHelperToolUpdater.socket")
  string(FIND "${prerm}" "${step}" at)
  if(at LESS_EQUAL previous)
    check_failed("prerm does not run '${step}' after the step before it:\n${prerm}")
  endif()
  set(previous ${at})
endforeach()
if(prerm MATCHES "@ORVANTA_" OR NOT prerm MATCHES "agent=[a-z]")
  check_failed("prerm's vendor prefix is not filled in:\n${prerm}")
endif()
file(REMOVE_RECURSE ${work})
