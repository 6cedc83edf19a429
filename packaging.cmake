# cpack -G DEB in the build folder makes the Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME portcmd)
set(CPACK_PACKAGE_VENDOR "portcmd developers")
set(CPACK_PACKAGE_CONTACT "portcmd developers <maintainers@portcmd.example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send one command to a device on a serial port")
# Debian's long description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "portcmd opens a serial device node below /dev/, sets the line to 115200 baud
with CLOCAL and CREAD, keeping every other setting, writes one command (by
default the power-on command) and closes the node. poweron sends the power-on
command to /dev/ttyS0. Both are made for boot scripts: they exit with status 0
only when every byte was written.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Whatever the programs link against dynamically; none for the static build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
