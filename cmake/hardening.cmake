# The hardening a Debian package is built with (the flags of dpkg-buildflags with
# hardening=+all): position-independent executable, read-only relocations bound at
# start, fortified C library calls, stack protector and stack clash protection, and on
# x86 control-flow protection. Fortification is at level 3 (GCC 12 and later; older
# compilers take it as 2): at level 2 none of this program's calls can be checked, as
# their sizes are known only at run time, and lintian reports
# hardening-no-fortify-functions. On by default for the Linux build with GCC or Clang; sanitizer builds
# and fuzzing builds keep their own instrumentation, and the Windows build is left as
# it is.
# bench/hardening.sh measures what it costs.
set(pelmorix_harden_default OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang"
   AND NOT PELMORIX_SANITIZE AND NOT PELMORIX_FUZZ)
  set(pelmorix_harden_default ON)
endif()
option(PELMORIX_HARDENING "Build with the Debian hardening flags" ${pelmorix_harden_default})

if(PELMORIX_HARDENING)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  include(CheckCXXCompilerFlag)
  set(pelmorix_harden_compile -fstack-protector-strong)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "PELMORIX_HAS${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
      list(APPEND pelmorix_harden_compile ${flag})
    endif()
  endforeach()
  # The C library fortifies its calls only where the compiler optimises.
  list(APPEND pelmorix_harden_compile
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE$<SEMICOLON>-D_FORTIFY_SOURCE=3>)
  foreach(target pelmorix_core pelmorix)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE ${pelmorix_harden_compile})
  endforeach()
  target_link_options(pelmorix PRIVATE -Wl,-z,relro -Wl,-z,now)
endif()
