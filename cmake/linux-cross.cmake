# Shared by the toolchain files of the Linux cross builds, which set the
# target's processor, its GNU triplet, its Debian multiarch name and the
# qemu-user emulator that runs its programs, then include this file.
#
# The compiler is Debian's cross compiler for the triplet, and the tests and
# the tool run under qemu-user with the target's C library from that
# compiler's own folder (/usr/<triplet>); ctest runs every test through it.
# The tests also need the target's GoogleTest: installed as a multiarch
# package (libgtest-dev:<arch>) it is found where the compiler looks anyway;
# unpacked into a folder of its own by cmake/fetch-target-libs, that folder is
# given as LZBOR_TARGET_ROOT.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${LZBOR_CROSS_TRIPLET}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR ${LZBOR_QEMU} -L /usr/${LZBOR_CROSS_TRIPLET})
# Linked statically: qemu-user then emulates no dynamic loader at each of the
# tool's many starts in the tests, and qemu-i386 (7.2) hangs in the fork() of
# a dynamically linked program, which the tests use for every run of the
# tool. GoogleTest's static library warns at the link that one of its calls
# (getaddrinfo, for streaming results to a socket) needs the shared C
# library; the tests do not use it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Programs run on the build machine; libraries, headers and packages are the
# target's only, and so are the descriptions pkg-config reads, which would
# otherwise point the library searches at the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} ${LZBOR_TARGET_ROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LZBOR_TARGET_ROOT)
if(LZBOR_TARGET_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${LZBOR_TARGET_ROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
