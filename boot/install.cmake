# Runs at install time, when CMAKE_INSTALL_PREFIX is this install's prefix.
set(bindir "${CMAKE_INSTALL_PREFIX}/${boot_bindir}")
foreach(file poweron.service portcmd@.service poweron.init)
    configure_file("${boot_source}/${file}.in" "${boot_build}/${file}" @ONLY)
endforeach()
file(INSTALL "${boot_build}/poweron.service" "${boot_build}/portcmd@.service"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")

# sysvinit reads /etc/init.d. As GNUInstallDirs has it, an install into /usr
# puts the script there, any other below its own prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(sysconfdir /etc)
else()
    set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
file(INSTALL "${boot_build}/poweron.init" DESTINATION "${sysconfdir}/init.d" RENAME poweron
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
