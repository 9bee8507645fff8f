# The installed library, component "library":
#   <libdir>/libdespeckle.so.<version> (SONAME libdespeckle.so.<major>), its
#     links, and libdespeckle.a;
#   <includedir>/despeckle/*.h, the public headers (standard library only);
#   <libdir>/cmake/despeckle/, the package of find_package(despeckle CONFIG):
#     despeckle::despeckle (shared) and despeckle::despeckle_static;
#   <libdir>/pkgconfig/despeckle.pc.
include(CMakePackageConfigHelpers)

set(DESPECKLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/despeckle)

install(TARGETS despeckle_shared despeckle_core EXPORT despeckleTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT library
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/despeckle
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library
        FILES_MATCHING PATTERN "*.h")
install(EXPORT despeckleTargets NAMESPACE despeckle:: DESTINATION ${DESPECKLE_CMAKE_DIR}
        FILE despeckleTargets.cmake COMPONENT library)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/despeckleConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/despeckleConfig.cmake
                              INSTALL_DESTINATION ${DESPECKLE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/despeckleConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/despeckleConfig.cmake
              ${CMAKE_BINARY_DIR}/despeckleConfigVersion.cmake
        DESTINATION ${DESPECKLE_CMAKE_DIR} COMPONENT library)

# The static library's own dependencies go to Libs.private (pkg-config
# --static); a user of the shared library needs -ldespeckle only.
set(DESPECKLE_PC_LIBS_PRIVATE "-pthread")
if(CMAKE_DL_LIBS)
    string(APPEND DESPECKLE_PC_LIBS_PRIVATE " -l${CMAKE_DL_LIBS}")
endif()
# The file finds the prefix from where it lies, so that an install with
# `cmake --install --prefix` elsewhere holds a file that points there.
file(RELATIVE_PATH DESPECKLE_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" DESPECKLE_PC_PREFIX "${DESPECKLE_PC_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/despeckle.pc.in ${CMAKE_BINARY_DIR}/despeckle.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/despeckle.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)
