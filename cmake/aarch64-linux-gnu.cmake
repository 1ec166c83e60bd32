# Cross-compiles for aarch64 Linux with Debian's cross toolchain (g++-aarch64-linux-gnu) and the
# arm64 libraries of a multiarch install (libssl-dev:arm64). Programs link statically, so
# qemu-aarch64 runs them without the target's dynamic loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# pkg-config, which FindOpenSSL asks first, must read the target's package files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
