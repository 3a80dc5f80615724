# Cross build for Debian armhf (32-bit ARM, hard float): Debian's cross compiler
# (g++-arm-linux-gnueabihf) and the multiarch development packages of the target
# (libbz2-dev:armhf, zlib1g-dev:armhf, libgtest-dev:armhf, libdivsufsort-dev:armhf, ...).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# scripts/armhf-test.sh installs all of it, builds the agent and the suite and runs the suite
# under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Headers and libraries from the cross toolchain's folder and the multiarch folders only;
# programs (code generators, helpers) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test discovery and ctest start the ARM test program through the emulator. There is no -L
# prefix on purpose: the programs load the multiarch runtime (libc6:armhf, libstdc++6:armhf)
# through /lib/ld-linux-armhf.so.3. Pointing qemu at /usr/arm-linux-gnueabihf would pair the
# loader of the cross toolchain with the multiarch C library of another build, and every
# fork()ed child would crash before its exec.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)

# GCC notes on every call passing a small aggregate by value that its ARM calling convention
# changed in GCC 7.1: informational only (the whole program is built by one compiler).
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
