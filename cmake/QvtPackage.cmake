# The Debian package (cpack -G DEB; ./run package): what an install puts
# under the prefix, with the runtime dependencies that dpkg-shlibdeps finds
# in its programs and libraries (libregina3 for the package, libssl3 for
# the simulator, the C and C++ runtimes).
set(CPACK_PACKAGE_NAME qvtrxr)
set(CPACK_PACKAGE_VENDOR "QVTRXR")
set(CPACK_PACKAGE_CONTACT "QVTRXR maintainers <qvtrxr@example.org>" CACHE STRING
    "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "REXX functions that drive an RSD security device, for Regina")
set(CPACK_PACKAGE_DESCRIPTION
    "A Regina function package (RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr') that drives \
an RSD, a security device on a serial line, and offers the device's message \
authentication to other programs through the bus of its message kernel \
(libqvtkzm, with a C and C++ client).  With kzmsend, the bus client on the \
command line, and rsdsim, a simulator of the device on a pseudo-terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libqvtkzm.so.1 is the package's own: dpkg-shlibdeps finds it here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "regina-rexx")

include(CPack)
