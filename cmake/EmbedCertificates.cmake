# Embeds the trusted root certificates into the crypto library.
#
#   taggant_embed_certificates(<target>)
#
# At configure time a small helper (cmake/certificate_tool.cpp, built with
# try_compile against OpenSSL) checks each root and writes its DER bytes as a
# generated .cpp:
#   - the Thawte Timestamping CA from data/roots (always: 677 bytes, SHA-256
#     6B6C1E01...16C3FD);
#   - the IEEE Root CA from TAGGANT_IEEE_ROOT_CA when it is set (1516 bytes,
#     serial 33043B42C491A989D94889E07D56B62D, self-issued with the IEEE
#     subject, valid self-signature). Configuring fails when the file is
#     anything else. Without it the build carries no signers' root.

set(_taggant_thawte_sha256 "6B6C1E01F590F5AFC5FCF85CD0B93968840486 59FC2C6D1170D68B045216C3FD")
string(REPLACE " " "" _taggant_thawte_sha256 "${_taggant_thawte_sha256}")
set(_taggant_ieee_subject
    "countryName=US,organizationName=The Institute of Electrical and Electronics Engineers, Inc.,organizationalUnitName=IEEE,commonName=IEEE Root CA")

function(_taggant_certificate_tool out_var)
  set(tool ${CMAKE_BINARY_DIR}/certificate_tool/certificate_tool)
  set(source ${PROJECT_SOURCE_DIR}/cmake/certificate_tool.cpp)
  # It owns its OpenSSL handles with the crypto library's own deleters.
  set(handles ${PROJECT_SOURCE_DIR}/core/crypto/openssl/handles.hpp)
  if(NOT EXISTS ${tool} OR ${source} IS_NEWER_THAN ${tool} OR ${handles} IS_NEWER_THAN ${tool})
    try_compile(built ${CMAKE_BINARY_DIR}/certificate_tool/build
      SOURCES ${source}
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}"
      CXX_STANDARD 17
      LINK_LIBRARIES OpenSSL::Crypto
      OUTPUT_VARIABLE log
      COPY_FILE ${tool})
    if(NOT built)
      message(FATAL_ERROR "Cannot build the certificate embedding helper:\n${log}")
    endif()
  endif()
  set(${out_var} ${tool} PARENT_SCOPE)
endfunction()

# Runs the helper on <input>; on success <output> holds the generated source
# (rewritten only when it changes, so nothing rebuilds needlessly).
function(_taggant_embed tool input output variable what)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  execute_process(
    COMMAND ${tool} ${input} ${output}.tmp ${variable} ${ARGN}
    RESULT_VARIABLE result
    ERROR_VARIABLE error
    OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    string(STRIP "${error}" error)
    message(FATAL_ERROR "${what}: ${error}")
  endif()
  configure_file(${output}.tmp ${output} COPYONLY)
  file(REMOVE ${output}.tmp)
endfunction()

function(taggant_embed_certificates target)
  _taggant_certificate_tool(tool)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/embedded_roots)
  file(MAKE_DIRECTORY ${dir})

  _taggant_embed(${tool} ${PROJECT_SOURCE_DIR}/data/roots/thawte-timestamping-ca.pem
    ${dir}/thawte_timestamping_ca.cpp thawte_timestamping_ca
    "data/roots/thawte-timestamping-ca.pem is not the Thawte Timestamping CA"
    --size 677 --sha256 ${_taggant_thawte_sha256})

  if(TAGGANT_IEEE_ROOT_CA)
    if(NOT EXISTS "${TAGGANT_IEEE_ROOT_CA}")
      message(FATAL_ERROR "TAGGANT_IEEE_ROOT_CA=${TAGGANT_IEEE_ROOT_CA}: no such file")
    endif()
    _taggant_embed(${tool} ${TAGGANT_IEEE_ROOT_CA} ${dir}/ieee_root_ca.cpp ieee_root_ca
      "TAGGANT_IEEE_ROOT_CA is not the IEEE Root CA"
      --size 1516 --serial 33043B42C491A989D94889E07D56B62D
      --subject "${_taggant_ieee_subject}" --self-signed)
    message(STATUS "Taggant signers' root: IEEE Root CA from ${TAGGANT_IEEE_ROOT_CA}")
  else()
    file(WRITE ${dir}/ieee_root_ca.cpp.tmp
      "// Generated at configure time: no IEEE Root CA was given (TAGGANT_IEEE_ROOT_CA).\n"
      "#include \"core/crypto/openssl/embedded_roots.hpp\"\n\n"
      "namespace core::crypto::openssl::detail {\n"
      "extern const embedded_certificate_t ieee_root_ca = {nullptr, 0};\n"
      "}  // namespace core::crypto::openssl::detail\n")
    configure_file(${dir}/ieee_root_ca.cpp.tmp ${dir}/ieee_root_ca.cpp COPYONLY)
    file(REMOVE ${dir}/ieee_root_ca.cpp.tmp)
    message(STATUS "Taggant signers' root: none built in (configure with -DTAGGANT_IEEE_ROOT_CA=<file>)")
  endif()

  target_sources(${target} PRIVATE ${dir}/thawte_timestamping_ca.cpp ${dir}/ieee_root_ca.cpp)
  set_property(TARGET ${target} PROPERTY TAGGANT_CERTIFICATE_TOOL ${tool})
endfunction()
