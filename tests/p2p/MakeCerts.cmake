# Test certificates of the peer-to-peer tests, made with openssl at build
# time: a CA, a peer certificate for 127.0.0.3 issued by it, a second peer
# certificate and a self-signed one nobody trusts.
set(D ${OUT_DIR})
file(MAKE_DIRECTORY ${D})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl failed: ${ARGN}")
  endif()
endfunction()
set(EC -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
run(openssl req -x509 ${EC} -keyout ${D}/ca.key -out ${D}/ca.pem -days 3650 -subj /CN=P2P-Test-CA)
foreach(name peer peer2)
  run(openssl req ${EC} -keyout ${D}/${name}.key -out ${D}/${name}.csr -subj /CN=${name})
  file(WRITE ${D}/${name}.ext "subjectAltName=IP:127.0.0.3,IP:127.0.0.2,IP:127.0.0.4\n")
  run(openssl x509 -req -in ${D}/${name}.csr -CA ${D}/ca.pem -CAkey ${D}/ca.key -CAcreateserial
      -out ${D}/${name}.pem -days 3650 -extfile ${D}/${name}.ext)
endforeach()
run(openssl req -x509 ${EC} -keyout ${D}/unknown.key -out ${D}/unknown.pem -days 3650 -subj /CN=unknown
    -addext subjectAltName=IP:127.0.0.3)
file(WRITE ${D}/stamp "ok\n")
