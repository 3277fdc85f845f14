# The keys built into the product:
#   ORVANTA_DSA_PUBLIC_KEY_FILE  PEM file of the DSA public key that checks every detached signature
#                                (downloads, the definitions file, what the daemon installs).
#   ORVANTA_DEFINITIONS_KEY      the AES key text that deciphers the definitions file.
# A release build passes both. When one is not given, a development value is generated once into
# the build folder (keys/) and kept there, so rebuilding does not change it: a DSA key pair made
# with the openssl command (the private half signs development files) and a random key text.
#
# Both values reach the code only through a generated header that the foundation target alone
# includes (ov_use_build_keys). They are never printed here.

set(ORVANTA_DSA_PUBLIC_KEY_FILE "" CACHE FILEPATH
    "PEM file of the built-in DSA public key (empty: a development key pair in the build folder)")
set(ORVANTA_DSA_SIGNING_KEY_FILE "" CACHE FILEPATH
    "PEM file of the DSA private key that signs the engine archive, the private half of ORVANTA_DSA_PUBLIC_KEY_FILE")
set(ORVANTA_DEFINITIONS_KEY "" CACHE STRING
    "AES key text of the definitions file (empty: a development key text in the build folder)")

set(ORVANTA_KEYS_DIR ${CMAKE_BINARY_DIR}/keys)

function(_ov_run_openssl)
  find_program(OV_OPENSSL openssl REQUIRED)
  execute_process(COMMAND ${OV_OPENSSL} ${ARGN}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error_text)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGV0} failed while making the development keys: ${error_text}")
  endif()
endfunction()

if(ORVANTA_DSA_PUBLIC_KEY_FILE)
  set(_ov_dsa_public_key_file ${ORVANTA_DSA_PUBLIC_KEY_FILE})
else()
  set(_ov_dsa_public_key_file ${ORVANTA_KEYS_DIR}/development-dsa-public.pem)
  set(_ov_dsa_private_key_file ${ORVANTA_KEYS_DIR}/development-dsa-private.pem)
  if(NOT EXISTS ${_ov_dsa_public_key_file})
    file(MAKE_DIRECTORY ${ORVANTA_KEYS_DIR})
    file(CHMOD ${ORVANTA_KEYS_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    message(STATUS "Orvanta: generating a development DSA key pair in ${ORVANTA_KEYS_DIR}")
    _ov_run_openssl(genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048
                    -out ${ORVANTA_KEYS_DIR}/development-dsa-params.pem)
    _ov_run_openssl(genpkey -paramfile ${ORVANTA_KEYS_DIR}/development-dsa-params.pem
                    -out ${_ov_dsa_private_key_file})
    file(CHMOD ${_ov_dsa_private_key_file} PERMISSIONS OWNER_READ OWNER_WRITE)
    _ov_run_openssl(pkey -in ${_ov_dsa_private_key_file} -pubout -out ${_ov_dsa_public_key_file})
    file(REMOVE ${ORVANTA_KEYS_DIR}/development-dsa-params.pem)
  endif()
endif()
if(NOT EXISTS ${_ov_dsa_public_key_file})
  message(FATAL_ERROR "ORVANTA_DSA_PUBLIC_KEY_FILE names a file that does not exist")
endif()
# The key that signs what the build makes for the daemon to check (the engine archive): the
# development pair's private half, or the release's, which a release build names with its public key.
if(ORVANTA_DSA_PUBLIC_KEY_FILE)
  if(NOT ORVANTA_DSA_SIGNING_KEY_FILE OR NOT EXISTS ${ORVANTA_DSA_SIGNING_KEY_FILE})
    message(FATAL_ERROR "ORVANTA_DSA_SIGNING_KEY_FILE must name the private half of ORVANTA_DSA_PUBLIC_KEY_FILE, "
                        "which signs the engine archive")
  endif()
  set(ORVANTA_DSA_SIGNING_KEY ${ORVANTA_DSA_SIGNING_KEY_FILE})
else()
  set(ORVANTA_DSA_SIGNING_KEY ${_ov_dsa_private_key_file})
endif()
find_program(OV_OPENSSL openssl REQUIRED)

if(ORVANTA_DEFINITIONS_KEY)
  set(_ov_definitions_key_file ${ORVANTA_KEYS_DIR}/definitions-key-from-cache.txt)
  file(MAKE_DIRECTORY ${ORVANTA_KEYS_DIR})
  file(CONFIGURE OUTPUT ${_ov_definitions_key_file} CONTENT "${ORVANTA_DEFINITIONS_KEY}")
else()
  set(_ov_definitions_key_file ${ORVANTA_KEYS_DIR}/development-definitions-key.txt)
  if(NOT EXISTS ${_ov_definitions_key_file})
    file(MAKE_DIRECTORY ${ORVANTA_KEYS_DIR})
    message(STATUS "Orvanta: generating a development definitions key text in ${ORVANTA_KEYS_DIR}")
    # 8 random bytes as 16 hexadecimal digits: exactly the 16 key bytes the AES helper takes.
    _ov_run_openssl(rand -hex -out ${_ov_definitions_key_file} 8)
    file(CHMOD ${_ov_definitions_key_file} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endif()

# Renders a file's bytes as a C array initializer ("0x2d, 0x2d, ..."), so no value can break out
# of the generated header's syntax. Surrounding white space of a key text file is not part of it.
function(_ov_bytes_initializer file strip out_var)
  file(READ ${file} text)
  if(strip)
    string(STRIP "${text}" text)
  endif()
  set(scratch ${ORVANTA_KEYS_DIR}/.scratch)
  file(WRITE ${scratch} "${text}")
  file(READ ${scratch} hex HEX)
  file(REMOVE ${scratch})
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1', " bytes "${hex}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()

_ov_bytes_initializer(${_ov_dsa_public_key_file} FALSE _ov_dsa_public_key_bytes)
_ov_bytes_initializer(${_ov_definitions_key_file} TRUE _ov_definitions_key_bytes)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_ov_dsa_public_key_file} ${_ov_definitions_key_file})

set(ORVANTA_BUILD_KEYS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/build-keys)
# file(CONFIGURE) rewrites the header only when its text changes, so a reconfigure rebuilds nothing.
file(CONFIGURE OUTPUT ${ORVANTA_BUILD_KEYS_INCLUDE_DIR}/OrvantaBuildKeys.h @ONLY CONTENT
"// Generated by cmake/OrvantaKeys.cmake from the build settings; do not edit.
#pragma once

namespace ov::buildkeys {

// PEM text of the built-in DSA public key (a terminating zero follows the text).
inline constexpr char kDSAPublicKeyPEM[] = {@_ov_dsa_public_key_bytes@'\\0'};
// The AES key text of the definitions file.
inline constexpr char kDefinitionsKeyText[] = {@_ov_definitions_key_bytes@'\\0'};

}  // namespace ov::buildkeys
")

# Lets `target` include "OrvantaBuildKeys.h". Only the foundation target calls this.
function(ov_use_build_keys target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")  # a folder with no sources yet has nothing to compile
    target_include_directories(${target} PRIVATE ${ORVANTA_BUILD_KEYS_INCLUDE_DIR})
  endif()
endfunction()
