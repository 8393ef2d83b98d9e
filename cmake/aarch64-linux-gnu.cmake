# Cross-builds for 64-bit ARM (Raspberry Pi OS 64-bit, Debian arm64) with Debian's cross tool
# chain (crossbuild-essential-arm64) and the arm64 builds of the libraries (multiarch, e.g.
# libspdlog-dev:arm64); test programs run under qemu user emulation:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# A release build as Debian builds its packages, at -O2 (GCC 12 at -O3 also warns falsely of
# overlapping copies in std::string).
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a release build")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of a release build")

# Libraries and CMake packages from /usr/lib/aarch64-linux-gnu only, never the build machine's.
find_program(QEL_CROSS_PKG_CONFIG aarch64-linux-gnu-pkg-config)
if(QEL_CROSS_PKG_CONFIG)
    set(PKG_CONFIG_EXECUTABLE ${QEL_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config for arm64")
else()
    set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
endif()

find_program(QEL_QEMU qemu-aarch64 qemu-aarch64-static)
if(QEL_QEMU)
    # The arm64 libraries of multiarch, found by the arm64 loader in /lib; no -L prefix, whose
    # second C library (the cross tool chain's) hangs threaded programs.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEL_QEMU})
endif()
