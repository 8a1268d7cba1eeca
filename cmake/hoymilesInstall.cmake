# Installs the hoymiles library so other projects can embed it, with
#   find_package(hoymiles) and the imported target hoymiles::hoymiles, or
#   pkg-config --cflags --libs hoymiles.
include(CMakePackageConfigHelpers)

set(HOYMILES_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hoymiles)

install(TARGETS hoymiles EXPORT hoymilesTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# Stripped as Debian strips a static library when the installation strips
# (CPack's, or `cmake --install --strip`): without its debug sections, which
# are most of its size.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
      --remove-section=.note --enable-deterministic-archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:hoymiles>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT dev)
# Only the public headers, in one folder of their own, so that consumers
# write #include <hoymiles/dtu.h> and no bare port.h lands on their include
# path. The headers include each other relative to themselves and keep
# their layout. The line, the refresh plan and the register map are the
# library's own.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/hoymiles/inc/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hoymiles
  COMPONENT dev
  FILES_MATCHING PATTERN "*.h"
  PATTERN "modbusLine.h" EXCLUDE
  PATTERN "plantRefresh.h" EXCLUDE
  PATTERN "registerMap.h" EXCLUDE)
install(EXPORT hoymilesTargets
  NAMESPACE hoymiles::
  FILE hoymilesTargets.cmake
  DESTINATION ${HOYMILES_CMAKE_DIR}
  COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/hoymilesConfig.cmake.in
  ${PROJECT_BINARY_DIR}/hoymilesConfig.cmake
  INSTALL_DESTINATION ${HOYMILES_CMAKE_DIR})
# 0.x releases may change the interface with each minor version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/hoymilesConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/hoymilesConfig.cmake
  ${PROJECT_BINARY_DIR}/hoymilesConfigVersion.cmake
  DESTINATION ${HOYMILES_CMAKE_DIR}
  COMPONENT dev)

# The .pc file finds its prefix from where it lies, so an install with
# `cmake --install --prefix DIR` works wherever DIR is.
set(HOYMILES_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(HOYMILES_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH HOYMILES_PC_UP "/prefix/${HOYMILES_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" HOYMILES_PC_UP "${HOYMILES_PC_UP}")
  set(HOYMILES_PC_PREFIX "\${pcfiledir}/${HOYMILES_PC_UP}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/hoymiles.pc.in ${PROJECT_BINARY_DIR}/hoymiles.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/hoymiles.pc DESTINATION ${HOYMILES_PKGCONFIG_DIR} COMPONENT dev)
