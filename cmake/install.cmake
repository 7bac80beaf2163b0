# Installs the C and C++ headers of the library and of the object-dictionary reader, both
# libraries of each, tarnix.pc and tarnix-od.pc, the CMake package (tarnix::tarnix,
# tarnix::tarnix_static, tarnix::od, tarnix::od_static) and the programs tarnix and tarnix-modsim.
include(CMakePackageConfigHelpers)

install(TARGETS tarnix tarnix_static EXPORT tarnixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tarnix.h ${PROJECT_SOURCE_DIR}/include/tarnix.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tarnix_od tarnix_od_static EXPORT tarnixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tarnix_od.h ${PROJECT_SOURCE_DIR}/include/tarnix_od.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TARNIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnix)
install(EXPORT tarnixTargets NAMESPACE tarnix:: DESTINATION ${TARNIX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarnixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tarnixConfig.cmake INSTALL_DESTINATION ${TARNIX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarnixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarnixConfig.cmake ${PROJECT_BINARY_DIR}/tarnixConfigVersion.cmake
  DESTINATION ${TARNIX_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so any install prefix works.
file(RELATIVE_PATH TARNIX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarnix.pc.in ${PROJECT_BINARY_DIR}/tarnix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarnix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
configure_file(${PROJECT_SOURCE_DIR}/od/tarnix-od.pc.in ${PROJECT_BINARY_DIR}/tarnix-od.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarnix-od.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The programs find the library installed beside them, wherever the prefix is.
set_target_properties(tarnix_cli PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS tarnix_cli tarnix-modsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# tarnix web's page, and the chart library's files from where npm installed them beside its
# sources (tools/ensure-deps.sh); the installed program serves them from PREFIX/share/tarnix/web.
set(TARNIX_WEB_PAGE ${PROJECT_SOURCE_DIR}/programs/web/page)
install(FILES ${TARNIX_WEB_PAGE}/index.html ${TARNIX_WEB_PAGE}/style.css ${TARNIX_WEB_PAGE}/main.js
              ${TARNIX_WEB_PAGE}/api.js ${TARNIX_WEB_PAGE}/views.js ${TARNIX_WEB_PAGE}/charts.js
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnix/web)
set(TARNIX_WEB_CHARTS ${PROJECT_SOURCE_DIR}/programs/web/node_modules/uplot)
if(EXISTS ${TARNIX_WEB_CHARTS}/dist/uPlot.esm.js)
  install(FILES ${TARNIX_WEB_CHARTS}/dist/uPlot.esm.js ${TARNIX_WEB_CHARTS}/dist/uPlot.min.css
                ${TARNIX_WEB_CHARTS}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnix/web/lib)
else()
  message(WARNING "${TARNIX_WEB_CHARTS} is missing (tools/ensure-deps.sh installs it): tarnix web "
                  "is installed without its charts")
endif()
