# Where an installation puts things.  The package is a Regina add-on: its
# library goes where Regina looks for add-ons (lib<module>.so there is
# found by RxFuncAdd without any help), and the default prefix is Regina's
# own, so that a plain install is found.  Under another prefix P the same
# layout goes below P, and REGINA_ADDON_DIR points Regina at it.

# Regina's layout, from regina-config: its prefix, and the add-on
# directory below its library directory, the one that holds libregutil.so.
find_program(REGINA_CONFIG regina-config REQUIRED)
execute_process(COMMAND ${REGINA_CONFIG} --prefix OUTPUT_VARIABLE QVT_REGINA_PREFIX
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${REGINA_CONFIG} --version OUTPUT_VARIABLE QVT_REGINA_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${REGINA_CONFIG} --libs OUTPUT_VARIABLE _qvt_regina_libs
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "-L([^ ]+)" _qvt_match "${_qvt_regina_libs}")
set(QVT_REGINA_LIBDIR "${CMAKE_MATCH_1}")
find_path(REGINA_ADDON_DIR libregutil.so
          PATHS ${QVT_REGINA_LIBDIR}/regina-rexx/${QVT_REGINA_VERSION}
                ${QVT_REGINA_LIBDIR}/regina-rexx ${QVT_REGINA_LIBDIR}/regina
          NO_DEFAULT_PATH)
if(REGINA_ADDON_DIR AND QVT_REGINA_LIBDIR)
  file(RELATIVE_PATH _qvt_addon_subdir ${QVT_REGINA_LIBDIR} ${REGINA_ADDON_DIR})
else()
  set(_qvt_addon_subdir regina-rexx/${QVT_REGINA_VERSION})
  message(WARNING "Regina's add-on directory (the one with libregutil.so) was not found; "
                  "the package installs to <libdir>/${_qvt_addon_subdir}")
endif()

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND QVT_REGINA_PREFIX)
  set(CMAKE_INSTALL_PREFIX "${QVT_REGINA_PREFIX}" CACHE PATH
      "Install prefix (by default Regina's, so that Regina finds the package)" FORCE)
endif()
include(GNUInstallDirs)

set(QVT_INSTALL_ADDONDIR "${CMAKE_INSTALL_LIBDIR}/${_qvt_addon_subdir}" CACHE STRING
    "Directory of the REXX package below the prefix (Regina's add-on directory)")

# Installed programs and the package find libqvtkzm relative to where they
# are, under any prefix, and nothing of a build tree.
file(RELATIVE_PATH _qvt_rel /${QVT_INSTALL_ADDONDIR} /${CMAKE_INSTALL_LIBDIR})
set(QVT_ADDON_RPATH "$ORIGIN/${_qvt_rel}")
file(RELATIVE_PATH _qvt_rel /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set(QVT_BIN_RPATH "$ORIGIN/${_qvt_rel}")
