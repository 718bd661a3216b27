# Compiler flags for the project's own targets, carried by the interface
# target taggant_warnings that every one of them links PRIVATE. Third-party
# headers are not affected: they come in as system includes.
#
#   TAGGANT_STRICT_WARNINGS  adds the warnings that catch the silent faults of
#                            code that reads hostile sizes and offsets:
#                            narrowing and sign changes, C casts, shadowing,
#                            and class hierarchies that cannot be deleted or
#                            overridden safely.
#   TAGGANT_WERROR           turns every warning into an error.
#   TAGGANT_SANITIZE         e.g. address,undefined; a sanitizer report stops
#                            the program, so that a test run cannot pass over it.
#
# OpenSSL is held to its 3.0 API: a deprecated call does not compile.

add_library(taggant_warnings INTERFACE)
target_compile_options(taggant_warnings INTERFACE -Wall -Wextra)
if(TAGGANT_STRICT_WARNINGS)
  target_compile_options(taggant_warnings INTERFACE
    -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual)
endif()
if(TAGGANT_WERROR)
  target_compile_options(taggant_warnings INTERFACE -Werror)
endif()

target_compile_definitions(taggant_warnings INTERFACE OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED)

if(TAGGANT_SANITIZE)
  # Without -fno-sanitize-recover UBSan prints its report and carries on, and
  # the test that hit it still passes.
  target_compile_options(taggant_warnings INTERFACE
    -fsanitize=${TAGGANT_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(taggant_warnings INTERFACE -fsanitize=${TAGGANT_SANITIZE})
endif()
