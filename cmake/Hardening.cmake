# Hardening for every program and shared object the build makes: the flags
# Debian builds its own packages with, and stack clash protection.
#
#   - position-independent executables, so that address space layout
#     randomisation moves the program's own code too;
#   - -fstack-protector-strong: a canary in each frame that holds an array
#     or whose address is taken;
#   - -D_FORTIFY_SOURCE=2: the C library's bounds-checked forms of memcpy,
#     snprintf and the like wherever the compiler knows the buffer's size
#     (only in the optimised build types, as without optimisation glibc
#     cannot see the sizes and warns instead);
#   - -fstack-clash-protection where the compiler has it: a frame larger
#     than a page is probed page by page, so that it cannot leap over the
#     guard page into another mapping;
#   - -Wl,-z,relro,-z,now: every relocation done at start-up, the GOT then
#     made read-only, so that a stray write cannot redirect a library call.
#
# Not for the sanitizer and fuzzing builds: AddressSanitizer replaces the
# fortified functions with its own checked ones and wants its own stack
# layout, and those builds never ship.

# TAGGANT_HARDENED tells the tests whether the flags are in force.
set(TAGGANT_HARDENED OFF)
if(NOT TAGGANT_HARDENING)
  return()
endif()
if(TAGGANT_SANITIZE OR TAGGANT_FUZZ)
  message(STATUS "Hardening: off, as sanitizers or fuzzing are on")
  return()
endif()
set(TAGGANT_HARDENED ON)

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong)
check_cxx_compiler_flag(-fstack-clash-protection TAGGANT_HAS_STACK_CLASH_PROTECTION)
if(TAGGANT_HAS_STACK_CLASH_PROTECTION)
  add_compile_options(-fstack-clash-protection)
endif()
# Undefined first: flags from the environment (e.g. dpkg-buildflags) may set
# another level, and a redefinition warns, which -Werror would stop on.
add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_link_options(LINKER:-z,relro,-z,now)
message(STATUS "Hardening: on (PIE, stack protector, FORTIFY when optimised, full RELRO)")
