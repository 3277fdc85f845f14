# The code-signing identity of the build and the trust anchor built into the product:
#   ORVANTA_SIGNING_KEY     PEM private key that signs every executable the build makes
#   ORVANTA_SIGNING_CERT    PEM certificate of that key (the leaf); its subject OU is the team identifier
#   ORVANTA_SIGNING_CHAIN   PEM file of the intermediate certificates between the leaf and the anchor
#                           (may be empty when the anchor issued the leaf itself)
#   ORVANTA_SIGNING_ANCHOR  PEM certificate of the root the product trusts; compiled into the product
#   ORVANTA_TEAM_IDENTIFIER the team identifier the product's own code carries (the leaf's OU)
# A release build names all of them. When no key is named, a development chain (root CA ->
# intermediate CA -> leaf) is generated once with the openssl command into <build>/keys/codesign/
# and kept there, so rebuilding does not change it; it is made anew only when the team identifier
# changes. The private keys never leave the build folder and are never printed.
#
# The anchor and the team identifier reach the code only through a generated header that the
# code-signing layer alone includes (ov_use_signing_anchor).
#
# Test and benchmark programs never carry that identity: they are signed by the build's test chain
# (generated like the development chain into <build>/keys/test-codesign/, team identifier
# ORVANTATEST), which no product program trusts. Only a test build's helper daemon trusts it beside
# the product's: the one the tests and benchmarks run (helper-daemon/test-build/), and
# OrvantaHelperTool itself when
#   ORVANTA_TEST_BUILD      is ON (off by default), which configure refuses together with
#                           ORVANTA_SIGNING_KEY: a release build's daemon trusts the product alone.

set(ORVANTA_SIGNING_KEY "" CACHE FILEPATH "PEM private key that signs the executables (empty: a development chain)")
set(ORVANTA_SIGNING_CERT "" CACHE FILEPATH "PEM leaf certificate of ORVANTA_SIGNING_KEY")
set(ORVANTA_SIGNING_CHAIN "" CACHE FILEPATH "PEM intermediate certificates between the leaf and the anchor")
set(ORVANTA_SIGNING_ANCHOR "" CACHE FILEPATH "PEM root certificate the product trusts")
set(ORVANTA_TEAM_IDENTIFIER "ORVANTADEV" CACHE STRING "Team identifier of the product's code (the leaf's subject OU)")
option(ORVANTA_TEST_BUILD "The helper daemon OrvantaHelperTool also trusts the test programs' signing chain" OFF)
set(ORVANTA_TEST_TEAM_IDENTIFIER "ORVANTATEST")

if(NOT ORVANTA_TEAM_IDENTIFIER MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "ORVANTA_TEAM_IDENTIFIER must be letters and digits only")
endif()
if(ORVANTA_TEAM_IDENTIFIER STREQUAL ORVANTA_TEST_TEAM_IDENTIFIER)
  message(FATAL_ERROR "ORVANTA_TEAM_IDENTIFIER may not be ${ORVANTA_TEST_TEAM_IDENTIFIER}, the test programs' team")
endif()
if(ORVANTA_TEST_BUILD AND ORVANTA_SIGNING_KEY)
  message(FATAL_ERROR "ORVANTA_TEST_BUILD is refused with a release signing identity (ORVANTA_SIGNING_KEY): "
                      "a release build's helper daemon trusts the product's own programs only")
endif()

set(ORVANTA_CODESIGN_KEYS_DIR ${CMAKE_BINARY_DIR}/keys/codesign)

# Makes the chain root CA -> intermediate CA -> leaf of `organization` in `dir` (root.pem,
# intermediate.pem, leaf.pem, leaf-key.pem), the leaf's subject OU being `team`, unless it exists
# there for that team already. The root's key is deleted once the chain exists.
function(_ov_generate_signing_chain dir organization team)
  set(team_file ${dir}/team-identifier.txt)
  set(current_team "")
  if(EXISTS ${team_file})
    file(READ ${team_file} current_team)
  endif()
  if(EXISTS ${dir}/leaf-key.pem AND current_team STREQUAL team)
    return()
  endif()
  message(STATUS "Orvanta: generating the code-signing chain \"${organization}\" in ${dir}")
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(CHMOD ${dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE ${dir}/ca.ext
       "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
       "subjectKeyIdentifier=hash\n")
  file(WRITE ${dir}/intermediate.ext
       "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
       "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n")
  file(WRITE ${dir}/leaf.ext
       "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
       "extendedKeyUsage=critical,codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n")
  foreach(part root intermediate leaf)
    _ov_run_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${dir}/${part}-key.pem)
    file(CHMOD ${dir}/${part}-key.pem PERMISSIONS OWNER_READ OWNER_WRITE)
  endforeach()
  _ov_run_openssl(req -new -key ${dir}/root-key.pem
                  -subj "/O=${organization}/CN=${organization} Root CA" -out ${dir}/root.csr)
  _ov_run_openssl(x509 -req -in ${dir}/root.csr -signkey ${dir}/root-key.pem -set_serial 1 -days 7300
                  -sha256 -extfile ${dir}/ca.ext -out ${dir}/root.pem)
  _ov_run_openssl(req -new -key ${dir}/intermediate-key.pem
                  -subj "/O=${organization}/CN=${organization} Code Signing CA" -out ${dir}/intermediate.csr)
  _ov_run_openssl(x509 -req -in ${dir}/intermediate.csr -CA ${dir}/root.pem -CAkey ${dir}/root-key.pem
                  -set_serial 2 -days 7300 -sha256 -extfile ${dir}/intermediate.ext -out ${dir}/intermediate.pem)
  _ov_run_openssl(req -new -key ${dir}/leaf-key.pem
                  -subj "/O=${organization}/OU=${team}/CN=${organization} Signing" -out ${dir}/leaf.csr)
  _ov_run_openssl(x509 -req -in ${dir}/leaf.csr -CA ${dir}/intermediate.pem -CAkey ${dir}/intermediate-key.pem
                  -set_serial 3 -days 7300 -sha256 -extfile ${dir}/leaf.ext -out ${dir}/leaf.pem)
  file(REMOVE ${dir}/root-key.pem ${dir}/root.csr ${dir}/intermediate.csr ${dir}/leaf.csr
              ${dir}/ca.ext ${dir}/intermediate.ext ${dir}/leaf.ext)
  file(WRITE ${team_file} "${team}")
endfunction()

if(ORVANTA_SIGNING_KEY)
  foreach(setting ORVANTA_SIGNING_CERT ORVANTA_SIGNING_ANCHOR)
    if(NOT ${setting})
      message(FATAL_ERROR "ORVANTA_SIGNING_KEY is set, so ${setting} must be set too")
    endif()
  endforeach()
  foreach(file ${ORVANTA_SIGNING_KEY} ${ORVANTA_SIGNING_CERT} ${ORVANTA_SIGNING_ANCHOR} ${ORVANTA_SIGNING_CHAIN})
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "the signing setting names ${file}, which does not exist")
    endif()
  endforeach()
  set(_ov_signing_key ${ORVANTA_SIGNING_KEY})
  set(_ov_signing_cert ${ORVANTA_SIGNING_CERT})
  set(_ov_signing_chain ${ORVANTA_SIGNING_CHAIN})
  set(_ov_signing_anchor ${ORVANTA_SIGNING_ANCHOR})
else()
  set(_ov_signing_key ${ORVANTA_CODESIGN_KEYS_DIR}/leaf-key.pem)
  set(_ov_signing_cert ${ORVANTA_CODESIGN_KEYS_DIR}/leaf.pem)
  set(_ov_signing_chain ${ORVANTA_CODESIGN_KEYS_DIR}/intermediate.pem)
  set(_ov_signing_anchor ${ORVANTA_CODESIGN_KEYS_DIR}/root.pem)
  _ov_generate_signing_chain(${ORVANTA_CODESIGN_KEYS_DIR} "Orvanta Development" ${ORVANTA_TEAM_IDENTIFIER})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ov_signing_anchor})

# What ov_add_executable's signing step passes to the signing tool (ov-sign).
set(ORVANTA_SIGNING_ARGUMENTS --key ${_ov_signing_key} --certificate ${_ov_signing_cert})
if(_ov_signing_chain)
  list(APPEND ORVANTA_SIGNING_ARGUMENTS --chain ${_ov_signing_chain})
endif()

_ov_bytes_initializer(${_ov_signing_anchor} FALSE _ov_signing_anchor_bytes)
set(ORVANTA_SIGNING_ANCHOR_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/signing-anchor)
file(CONFIGURE OUTPUT ${ORVANTA_SIGNING_ANCHOR_INCLUDE_DIR}/OrvantaSigningAnchor.h @ONLY CONTENT
"// Generated by cmake/OrvantaSigning.cmake from the build settings; do not edit.
#pragma once

namespace ov::buildkeys {

// PEM text of the certificate every signature of the product's code must chain to (a terminating
// zero follows the text).
inline constexpr char kSigningAnchorPEM[] = {@_ov_signing_anchor_bytes@'\\0'};
// The team identifier of the product's own code.
inline constexpr char kTeamIdentifier[] = \"@ORVANTA_TEAM_IDENTIFIER@\";

}  // namespace ov::buildkeys
")

# Lets `target` include "OrvantaSigningAnchor.h". Only the code-signing layer calls this.
function(ov_use_signing_anchor target)
  target_include_directories(${target} PRIVATE ${ORVANTA_SIGNING_ANCHOR_INCLUDE_DIR})
endfunction()

# ---- The test chain ------------------------------------------------------------------------------
set(ORVANTA_TEST_CODESIGN_KEYS_DIR ${CMAKE_BINARY_DIR}/keys/test-codesign)
_ov_generate_signing_chain(${ORVANTA_TEST_CODESIGN_KEYS_DIR} "Orvanta Tests" ${ORVANTA_TEST_TEAM_IDENTIFIER})
# The anchor's file, for test fixtures that check what the test chain signed.
set(ORVANTA_TEST_SIGNING_ANCHOR_FILE ${ORVANTA_TEST_CODESIGN_KEYS_DIR}/root.pem)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORVANTA_TEST_SIGNING_ANCHOR_FILE})
set(ORVANTA_TEST_SIGNING_ARGUMENTS --key ${ORVANTA_TEST_CODESIGN_KEYS_DIR}/leaf-key.pem
    --certificate ${ORVANTA_TEST_CODESIGN_KEYS_DIR}/leaf.pem --chain ${ORVANTA_TEST_CODESIGN_KEYS_DIR}/intermediate.pem)

_ov_bytes_initializer(${ORVANTA_TEST_SIGNING_ANCHOR_FILE} FALSE _ov_test_signing_anchor_bytes)
set(ORVANTA_TEST_SIGNING_ANCHOR_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/test-signing-anchor)
file(CONFIGURE OUTPUT ${ORVANTA_TEST_SIGNING_ANCHOR_INCLUDE_DIR}/OrvantaTestSigningAnchor.h @ONLY CONTENT
"// Generated by cmake/OrvantaSigning.cmake; do not edit. Only a test build's helper daemon includes it.
#pragma once

namespace ov::buildkeys {

// PEM text of the root of the chain that signs the test and benchmark programs (a terminating
// zero follows the text).
inline constexpr char kTestSigningAnchorPEM[] = {@_ov_test_signing_anchor_bytes@'\\0'};
// The team identifier of the test programs.
inline constexpr char kTestTeamIdentifier[] = \"@ORVANTA_TEST_TEAM_IDENTIFIER@\";

}  // namespace ov::buildkeys
")

# Makes `target` a test build: it may include "OrvantaTestSigningAnchor.h", and
# ORVANTA_TRUSTS_TEST_SIGNING is defined for it. Only the helper daemon's test builds and the daemon
# benchmark (whose daemon object in its own process serves the test-signed client programs) call this.
function(ov_use_test_signing_anchor target)
  target_include_directories(${target} PRIVATE ${ORVANTA_TEST_SIGNING_ANCHOR_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE ORVANTA_TRUSTS_TEST_SIGNING=1)
endfunction()

# A root daemon's two programs: `product`, which trusts the test programs' code only in an
# ORVANTA_TEST_BUILD, and its test build `test_build` in <folder>/test-build/, which always does.
# `add_program` is the folder's function that adds one of them: called with the target, and with
# TEST after it for the test build.
function(ov_add_daemon_and_test_build add_program product test_build)
  cmake_language(CALL ${add_program} ${product})
  if(ORVANTA_TEST_BUILD)
    ov_use_test_signing_anchor(${product})
  endif()
  cmake_language(CALL ${add_program} ${test_build} TEST)
  ov_use_test_signing_anchor(${test_build})
  set_target_properties(${test_build} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test-build)
endfunction()
