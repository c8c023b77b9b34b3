# The farm server's Debian package: the farm component (data-server, the chart library, the
# unit and its options) with its copyright file and changelog, made by CPack's DEB
# generator ("cpack -G DEB" or the target farm_package in the host tree).

set(farm_package marlune-data-server)
set(farm_doc share/doc/${farm_package})

# The chart library the pages load, as npm installed it into the build tree. Without npm,
# or where npm could not reach the registry, the package carries none and the pages show no
# charts (the build has said so).
set(chart_library ${DATA_SERVER_NPM_DIR}/node_modules/uplot)
if(STATION_NPM)
  install(FILES ${chart_library}/dist/uPlot.iife.min.js ${chart_library}/dist/uPlot.min.css
    DESTINATION share/${farm_package}/uplot COMPONENT farm OPTIONAL)
endif()

# The copyright file: the station's own part, then the chart library's licence as npm
# brought it (written when the build has installed the library).
set(farm_copyright ${CMAKE_CURRENT_BINARY_DIR}/farm/copyright)
add_custom_command(OUTPUT ${farm_copyright}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${farm_copyright}
    -DHEAD=${CMAKE_CURRENT_SOURCE_DIR}/farm/copyright.in -DLICENSE=${chart_library}/LICENSE
    -DPACKAGE_JSON=${chart_library}/package.json -P ${CMAKE_CURRENT_SOURCE_DIR}/farm/copyright.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/farm/copyright.in ${CMAKE_CURRENT_SOURCE_DIR}/farm/copyright.cmake
    data_server_web_packages
  COMMENT "Writing the farm package's copyright file with the chart library's licence")
# Debian's changelog of a native package, compressed as Debian keeps it.
set(farm_changelog ${CMAKE_CURRENT_BINARY_DIR}/farm/changelog.gz)
set(farm_version 0.${BUILD_REVISION_NUMBER})
# Dated by the revision's commit, so that a configure alone changes nothing.
set(farm_date "Thu, 01 Jan 1970 00:00:00 +0000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE commit_date
    RESULT_VARIABLE commit_result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit_result EQUAL 0 AND NOT commit_date STREQUAL "")
    set(farm_date "${commit_date}")
  endif()
endif()
set(changelog_text ${CMAKE_CURRENT_BINARY_DIR}/farm/changelog)
file(WRITE ${changelog_text}.new
  "${farm_package} (${farm_version}) stable; urgency=medium\n\n"
  "  * Built from revision ${BUILD_REVISION_ID}.\n\n"
  " -- Marlune developers <station@marlune.invalid>  ${farm_date}\n")
file(COPY_FILE ${changelog_text}.new ${changelog_text} ONLY_IF_DIFFERENT)
add_custom_command(OUTPUT ${farm_changelog}
  COMMAND gzip -9nc ${changelog_text} >${farm_changelog}
  DEPENDS ${changelog_text}
  COMMENT "Compressing the farm package's changelog")
add_custom_target(farm_package_files ALL DEPENDS ${farm_copyright} ${farm_changelog})
install(FILES ${farm_copyright} ${farm_changelog} DESTINATION ${farm_doc} COMPONENT farm)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${farm_package})
set(CPACK_PACKAGE_VERSION ${farm_version})
set(CPACK_PACKAGE_VENDOR "Marlune developers")
set(CPACK_PACKAGE_CONTACT "Marlune developers <station@marlune.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL farm)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FARM_PACKAGE_NAME ${farm_package})
set(CPACK_DEBIAN_FARM_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# deb-systemd-helper, which the scripts call, is in init-system-helpers: essential, so named
# by no Depends.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
set(CPACK_COMPONENT_FARM_DESCRIPTION "fish-farm data server for the oxygen stations
data-server takes the records that the farm's oxygen stations upload and
keeps them in SQLite or PostgreSQL, sends each station its thresholds,
serves the farm's web page with its charts and API, and raises the alarms.
It runs as a systemd service under a dynamic user, with its database in
/var/lib/data-server and its options in /etc/default/data-server.")
# The unit is started at installation and stopped at removal, as Debian's packages do; the
# options file is the administrator's (kept on upgrade).
set(CPACK_DEBIAN_FARM_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/farm/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/farm/postinst ${CMAKE_CURRENT_SOURCE_DIR}/farm/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/farm/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

add_custom_target(farm_package
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS data-server farm_package_files
  COMMENT "Making the farm server's Debian package")
