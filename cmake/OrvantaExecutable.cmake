# ov_add_executable: every program of the product carries its info list, an XML property list
# dictionary, in the ELF section ".orvanta.info" (read back by platform/bundle/InfoList.h).
#
# ov_add_executable(target
#   OUTPUT_NAME "<file name, may hold spaces>"
#   BUNDLE_IDENTIFIER <id> BUNDLE_NAME <name> BUNDLE_VERSION <build> VERSION_AND_BUILD <"3.5(9317)">
#   SOURCES ... [DEPS ...] [INFO_PLIST extra.plist] [SHORT_VERSION <"3.4">] [TEST])
#
# The list holds CFBundleIdentifier, CFBundleName, CFBundleVersion, CFBundleShortVersionString
# (SHORT_VERSION, else PROJECT_VERSION), OrvantaVersionAndBuild, CFBundleInfoDictionaryVersion ("6.0") and
# CFBundleExecutable (OUTPUT_NAME), followed by the entries of INFO_PLIST, an XML property list
# whose root is a dictionary; it may not repeat one of the keys above. The list is written at
# configure time and linked in through a generated C file holding a top-level assembler
# statement (.incbin), so no assembler language has to be enabled.
#
# Every such program is signed after each link: the signing tool (ov-sign, built from
# platform/security/codesign/tools) writes a detached CMS signature over the program's exact bytes
# beside it as "<program>.sig", with the build's signing identity (cmake/OrvantaSigning.cmake); a
# TEST program (a test or benchmark program, or a test build of a product program) with the test
# chain instead, so no product program trusts it. Nothing may change the program after that (no
# strip at install), or its signature no longer holds.
#
# ov_sign_test_program(target) signs a program made with add_executable (a test or benchmark
# program that speaks to the helper daemon itself) with the test chain in the same way.

include(OrvantaSigning)

# Bundle identifiers are formed from this prefix: the main application's is
# "${ORVANTA_VENDOR_PREFIX}.orvanta", every other program's "${ORVANTA_VENDOR_PREFIX}.Orvanta<Suffix>".
set(ORVANTA_VENDOR_PREFIX "com.orvanta" CACHE STRING "Reverse-domain prefix of the product's bundle identifiers")
# The bundle identifiers of the helper daemon's four client kinds, which its acceptance checks.
set(ORVANTA_MAIN_APP_BUNDLE_IDENTIFIER "${ORVANTA_VENDOR_PREFIX}.orvanta")
set(ORVANTA_UI_HELPER_BUNDLE_IDENTIFIER "${ORVANTA_VENDOR_PREFIX}.Orvanta.UI-Helper")
set(ORVANTA_QUARN_BUNDLE_IDENTIFIER "${ORVANTA_VENDOR_PREFIX}.Orvanta.Quarn")
set(ORVANTA_DIAGNOSTICS_BUNDLE_IDENTIFIER "${ORVANTA_VENDOR_PREFIX}.Orvanta.Orvanta-Diagnostics")

function(_ov_xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(ov_add_executable name)
  set(one OUTPUT_NAME BUNDLE_IDENTIFIER BUNDLE_NAME BUNDLE_VERSION VERSION_AND_BUILD INFO_PLIST SHORT_VERSION)
  cmake_parse_arguments(ARG "TEST" "${one}" "SOURCES;DEPS" ${ARGN})
  foreach(required OUTPUT_NAME BUNDLE_IDENTIFIER BUNDLE_NAME BUNDLE_VERSION VERSION_AND_BUILD SOURCES)
    if(NOT ARG_${required})
      message(FATAL_ERROR "ov_add_executable(${name}): ${required} is required")
    endif()
  endforeach()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ov_add_executable(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()

  if(NOT ARG_SHORT_VERSION)
    set(ARG_SHORT_VERSION "${PROJECT_VERSION}")
  endif()
  set(keys CFBundleIdentifier CFBundleName CFBundleVersion CFBundleShortVersionString
           OrvantaVersionAndBuild CFBundleInfoDictionaryVersion CFBundleExecutable)
  set(values "${ARG_BUNDLE_IDENTIFIER}" "${ARG_BUNDLE_NAME}" "${ARG_BUNDLE_VERSION}" "${ARG_SHORT_VERSION}"
             "${ARG_VERSION_AND_BUILD}" "6.0" "${ARG_OUTPUT_NAME}")
  set(entries "")
  foreach(key value IN ZIP_LISTS keys values)
    _ov_xml_escape(value "${value}")
    string(APPEND entries "\t<key>${key}</key>\n\t<string>${value}</string>\n")
  endforeach()

  if(ARG_INFO_PLIST)
    get_filename_component(extra "${ARG_INFO_PLIST}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${extra}")
    file(READ "${extra}" text)
    # The root dictionary's body: from its "<dict>" to the last "</dict>".
    string(FIND "${text}" "<plist" plist_at)
    string(FIND "${text}" "</dict>" close_at REVERSE)
    if(plist_at EQUAL -1 OR close_at EQUAL -1)
      message(FATAL_ERROR "ov_add_executable(${name}): ${extra} is not a property list with a dictionary root")
    endif()
    string(SUBSTRING "${text}" ${plist_at} -1 after_plist)
    string(REGEX MATCH "^<plist[^>]*>[ \t\r\n]*<dict>" opening "${after_plist}")
    if(NOT opening)
      message(FATAL_ERROR "ov_add_executable(${name}): the root of ${extra} is not a dictionary")
    endif()
    string(LENGTH "${opening}" opening_length)
    math(EXPR body_at "${plist_at} + ${opening_length}")
    math(EXPR body_length "${close_at} - ${body_at}")
    string(SUBSTRING "${text}" ${body_at} ${body_length} body)
    # A key of the same name anywhere in the file counts as a repeat: these names are reserved.
    foreach(key ${keys})
      if(body MATCHES "<key>[ \t]*${key}[ \t]*</key>")
        message(FATAL_ERROR "ov_add_executable(${name}): ${extra} repeats the key ${key}")
      endif()
    endforeach()
    string(APPEND entries "${body}\n")
  endif()

  set(plist "${CMAKE_CURRENT_BINARY_DIR}/${name}.info.plist")
  file(CONFIGURE OUTPUT "${plist}" @ONLY CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
@entries@</dict>
</plist>
")

  # The section, with hidden symbols around it that InfoList.cpp refers to weakly, so the running
  # program finds its own list in memory.
  string(FIND "${plist}" "\"" quote_at)
  string(FIND "${plist}" "\\" backslash_at)
  if(NOT quote_at EQUAL -1 OR NOT backslash_at EQUAL -1)
    message(FATAL_ERROR "ov_add_executable(${name}): the build folder's path may not hold quotes or backslashes")
  endif()
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.info.c")
  file(CONFIGURE OUTPUT "${source}" @ONLY CONTENT
"/* Generated by ov_add_executable: places ${name}.info.plist in the section .orvanta.info. */
__asm__(
    \"  .pushsection .orvanta.info,\\\"a\\\"\\n\"
    \"  .globl ov_info_list_begin\\n\"
    \"  .hidden ov_info_list_begin\\n\"
    \"  .globl ov_info_list_end\\n\"
    \"  .hidden ov_info_list_end\\n\"
    \"ov_info_list_begin:\\n\"
    \"  .incbin \\\"@plist@\\\"\\n\"
    \"ov_info_list_end:\\n\"
    \"  .popsection\\n\");
")
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${plist}")

  add_executable(${name} ${ARG_SOURCES} "${source}")
  set_target_properties(${name} PROPERTIES OUTPUT_NAME "${ARG_OUTPUT_NAME}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})

  if(ARG_TEST)
    _ov_sign_after_link(${name} "${ARG_OUTPUT_NAME} with the test chain" ${ORVANTA_TEST_SIGNING_ARGUMENTS})
  else()
    _ov_sign_after_link(${name} "${ARG_OUTPUT_NAME}" ${ORVANTA_SIGNING_ARGUMENTS})
  endif()
endfunction()

function(ov_sign_test_program target)
  _ov_sign_after_link(${target} "${target} with the test chain" ${ORVANTA_TEST_SIGNING_ARGUMENTS})
endfunction()

# The signing tool runs at build time; a sanitizer build's leak report must not fail the link.
function(_ov_sign_after_link target comment)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:ov-sign> ${ARGN}
            --output $<TARGET_FILE:${target}>.sig $<TARGET_FILE:${target}>
    COMMENT "Signing ${comment}"
    VERBATIM)
  add_dependencies(${target} ov-sign)
endfunction()

# ov_install_program(target DESTINATION <absolute folder> COMPONENT <component> [MODE 0544|0711]
#                    [EXCLUDE_FROM_ALL])
# Installs a signed program of ov_add_executable with its signature "<program>.sig" (mode 0644).
# The program is installed as the file it is (install(PROGRAMS)), so `cmake --install --strip`
# leaves it as signed. MODE 0544 (the root daemons, the default) or 0711 (the programs users run:
# unreadable, so the kernel makes them non-dumpable from exec).
function(ov_install_program target)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "DESTINATION;COMPONENT;MODE" "" ${ARGN})
  if(NOT ARG_MODE OR ARG_MODE STREQUAL "0544")
    set(permissions OWNER_READ OWNER_EXECUTE GROUP_READ WORLD_READ)
  elseif(ARG_MODE STREQUAL "0711")
    set(permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  else()
    message(FATAL_ERROR "ov_install_program(${target}): MODE is 0544 or 0711")
  endif()
  set(exclude)
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${ARG_DESTINATION} COMPONENT ${ARG_COMPONENT}
          PERMISSIONS ${permissions} ${exclude})
  install(FILES $<TARGET_FILE:${target}>.sig DESTINATION ${ARG_DESTINATION} COMPONENT ${ARG_COMPONENT}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ ${exclude})
endfunction()
