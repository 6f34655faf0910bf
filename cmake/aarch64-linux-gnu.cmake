# Cross build for 64-bit Arm Linux with Debian's cross compiler and the arm64 builds of the
# libraries installed beside the host's (Multi-Arch: headers shared in /usr/include, libraries and
# their CMake packages in /usr/lib/aarch64-linux-gnu). Test programs run under qemu's user-mode
# emulator with the cross C library as their root for the loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

find_program(KORVEL_QEMU_AARCH64 qemu-aarch64)
if(KORVEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVEL_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
