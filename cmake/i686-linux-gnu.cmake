# Cross build for 32-bit x86 Linux with Debian's g++-i686-linux-gnu, run
# under qemu-i386: the build where file offsets, sizes and times would be 32
# bits wide without the definitions the project sets.
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LZBOR_CROSS_TRIPLET i686-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(LZBOR_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
