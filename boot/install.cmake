# Runs at install time, when CMAKE_INSTALL_PREFIX is this install's prefix.
# Each file is made for this prefix and written straight to its place: two
# installs at once share nothing, and nothing is written into the build tree.
set(bindir "${CMAKE_INSTALL_PREFIX}/${boot_bindir}")

# sysvinit reads /etc/init.d. As GNUInstallDirs has it, an install into /usr
# puts the script there, any other below its own prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(sysconfdir /etc)
else()
    set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()

# What both units run in, spelt once.
file(READ "${boot_source}/sandbox.in" sandbox)
string(STRIP "${sandbox}" sandbox)

# boot_place(TEMPLATE DIRECTORY NAME PERMISSION...)
macro(boot_place template directory name)
    file(READ "${boot_source}/${template}" text)
    string(CONFIGURE "${text}" text @ONLY)
    set(path "$ENV{DESTDIR}${directory}/${name}")
    message(STATUS "Installing: ${path}")
    file(WRITE "${path}" "${text}")
    file(CHMOD "${path}" PERMISSIONS ${ARGN})
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
endmacro()

set(unit_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
boot_place(poweron.service.in "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" poweron.service ${unit_mode})
boot_place(portcmd@.service.in "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" portcmd@.service ${unit_mode})
boot_place(poweron.init.in "${sysconfdir}/init.d" poweron ${unit_mode}
    OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
