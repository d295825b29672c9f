# The part of the ARM toolchain files that every Debian cross build shares: the cross compilers of
# crossbuild-essential-ARCH, the libraries of the multiarch packages ARCH:arm64 or ARCH:armhf
# under /usr/lib/TRIPLET, and qemu-user to run the programs that the build and the tests run.
# The including file sets KELVANE_DEBIAN_ARCH, KELVANE_TRIPLET, CMAKE_SYSTEM_PROCESSOR and
# KELVANE_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KELVANE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVANE_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KELVANE_TRIPLET})
# The target's .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KELVANE_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# CTest starts each test program through qemu-user; the programs that a test starts run through
# binfmt_misc, which tools/install-deps arm registers.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVANE_QEMU})
