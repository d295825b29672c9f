# Cross build for 32-bit ARM with hardware floating point (Debian's armhf, ARMv7: a Raspberry Pi 2
# or later with a 32-bit system).
set(KELVANE_DEBIAN_ARCH armhf)
set(KELVANE_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KELVANE_QEMU qemu-arm-static)
# 64-bit file offsets and inode numbers: without them readdir and stat fail (EOVERFLOW) on a file
# system whose inode numbers pass 32 bits, as the build machine's may under qemu-user. No notes of
# the argument passing that GCC 7.1 changed: every part is built by one compiler.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
