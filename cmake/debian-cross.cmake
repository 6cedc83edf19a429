# Cross builds with Debian's cross compilers, g++-TRIPLET, against the C
# library that they come with. The preset names the target, and the
# package's architecture where it is not the compiler's:
#   -DPORTCMD_TARGET=aarch64-linux-gnu   (or riscv64-linux-gnu, arm-linux-gnueabi)
#   -DPORTCMD_TARGET=arm-linux-gnueabi -DPORTCMD_DEB_ARCH=armhf
# 32-bit Arm comes from the armel compiler, ARMv5TE in Arm mode: Debian's
# armhf C library is ARMv7 Thumb-2 code, which an ARMv6 board (Raspberry Pi
# Zero and 1) cannot run. Static, the same program serves both packages.
if(NOT PORTCMD_TARGET)
    message(FATAL_ERROR "a cross build needs -DPORTCMD_TARGET=TRIPLET")
endif()
# The checks' test projects read this file too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PORTCMD_TARGET)
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${PORTCMD_TARGET}")
set(CMAKE_CXX_COMPILER ${PORTCMD_TARGET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${PORTCMD_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
