# Installation: the two programs with their manual pages, the archive library with its public
# header, and a CMake package so that other programs can find_package(Mendkit) and link
# mendkit::archive.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MENDKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Mendkit)

# The library is five static libraries (archive on delta, compress, platform and common); all
# are installed and exported, and a consumer names only mendkit::archive.
set_target_properties(mk_archive PROPERTIES EXPORT_NAME archive OUTPUT_NAME mendkit_archive)
set_target_properties(mk_compress PROPERTIES EXPORT_NAME compress OUTPUT_NAME mendkit_compress)
set_target_properties(mk_platform PROPERTIES EXPORT_NAME platform OUTPUT_NAME mendkit_platform)
set_target_properties(mk_delta PROPERTIES EXPORT_NAME delta OUTPUT_NAME mendkit_delta)
set_target_properties(mk_common PROPERTIES EXPORT_NAME common OUTPUT_NAME mendkit_common)
install(TARGETS mk_archive mk_compress mk_platform mk_delta mk_common
        EXPORT MendkitTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/archive/mendarc.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mendkit)
install(EXPORT MendkitTargets NAMESPACE mendkit:: DESTINATION ${MENDKIT_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MendkitConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/MendkitConfig.cmake
                              INSTALL_DESTINATION ${MENDKIT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MendkitConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MendkitConfig.cmake
              ${PROJECT_BINARY_DIR}/MendkitConfigVersion.cmake
        DESTINATION ${MENDKIT_CMAKE_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/docs/mendkit.1 ${PROJECT_SOURCE_DIR}/docs/mendpack.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Shell completion: bash looks for it under the command's name; one file serves both.
set(MENDKIT_COMPLETIONS_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/completion/mendpack.bash
        DESTINATION ${MENDKIT_COMPLETIONS_DIR} RENAME mendpack)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/completion/mendpack.bash
        DESTINATION ${MENDKIT_COMPLETIONS_DIR} RENAME mendkit)
