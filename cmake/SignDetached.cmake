# Writes the detached signature of FILE beside it as FILE.signature: the Base64 text of a DSA
# signature with SHA-1 over the file's 20-byte SHA-1 digest, made with the private key KEY by the
# openssl program OPENSSL. Run as `cmake -DOPENSSL=… -DKEY=… -DFILE=… -P SignDetached.cmake`.
foreach(required OPENSSL KEY FILE)
  if(NOT ${required})
    message(FATAL_ERROR "SignDetached.cmake: ${required} is required")
  endif()
endforeach()
execute_process(COMMAND ${OPENSSL} dgst -sha1 -binary ${FILE}
                COMMAND ${OPENSSL} dgst -sha1 -sign ${KEY}
                COMMAND ${OPENSSL} base64
                OUTPUT_FILE ${FILE}.signature.partial
                RESULTS_VARIABLE results ERROR_VARIABLE errors)
foreach(result IN LISTS results)
  if(NOT result EQUAL 0)
    file(REMOVE ${FILE}.signature.partial)
    message(FATAL_ERROR "signing ${FILE} failed: ${errors}")
  endif()
endforeach()
file(RENAME ${FILE}.signature.partial ${FILE}.signature)
