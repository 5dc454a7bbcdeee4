# Debian's hardening flags, as dpkg-buildflags gives them with
# hardening=+all, for a build that is not a sanitizer's.  The flags that
# only some targets know (clash protection, control-flow protection on x86,
# branch protection on arm64) are taken where the compiler has them.
include(CheckCXXCompilerFlag)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
  string(MAKE_C_IDENTIFIER "QVT_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    add_compile_options(${flag})
  endif()
endforeach()

# _FORTIFY_SOURCE works only with optimisation (without it glibc warns, and
# the warning is an error here), and a level that the flags of the build
# already set (a package build's CPPFLAGS, which may ask for 3) is kept.
if(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

# Full RELRO: the relocations are resolved at load (BIND_NOW), and the
# tables they filled are then made read-only.
add_link_options(LINKER:-z,relro LINKER:-z,now)
