# A cross build with Debian's toolchain for another architecture, against
# that architecture's multiarch libraries (libmodbus-dev:arm64, ...):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/debianCross.cmake -DHOYMILES_CROSS_TRIPLET=aarch64-linux-gnu
# scripts/configure-package.sh sets it up for `make package ARCH=arm64`.
if(NOT HOYMILES_CROSS_TRIPLET)
  message(FATAL_ERROR "give the target's triplet: -DHOYMILES_CROSS_TRIPLET=aarch64-linux-gnu")
endif()
# The checks CMake compiles read this file again and need the triplet too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HOYMILES_CROSS_TRIPLET)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${HOYMILES_CROSS_TRIPLET}")
set(CMAKE_C_COMPILER ${HOYMILES_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HOYMILES_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${HOYMILES_CROSS_TRIPLET})

# Debian's cross compilers search the target's multiarch folders under /usr
# themselves; pkg-config must look there instead of at this machine's
# libraries. Set here, the environment holds for every run of CMake,
# including the ones the build starts when a CMakeLists.txt changes.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${HOYMILES_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
