# The Debian package (scripts/package): the driver, the field tools, the
# configuration as a conffile and the systemd unit. Runtime dependencies come
# from dpkg-shlibdeps on the binaries.
set(pkg ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS ravik ravik-plan ravik-unit-sim ravik-manager-sim RUNTIME DESTINATION bin)
# Written 0640: until postinst gives it to the ravik group, only root reads it.
install(FILES ${pkg}/config.yaml DESTINATION /etc/ravik
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${pkg}/ravik.service DESTINATION lib/systemd/system)

# Debian's documentation files: copyright, and a changelog gzip'd without a
# time stamp so the package is the same for the same sources.
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9nc ${pkg}/changelog > ${changelog_gz}
  DEPENDS ${pkg}/changelog VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${changelog_gz})
install(FILES ${pkg}/deb/copyright ${changelog_gz} ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/ravik)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ravik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver connecting Ravik field units to the Virel IoT platform")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "ravik accepts the TCP connections of Ravik field units, polls the Modbus
stations behind them, publishes the readings on the platform's message
queue (MQTT, AMQP 0-9-1 or Kafka) and carries out the platform's write
commands. It runs as the systemd service ravik.service.

Also installed: ravik-plan (what the driver will send for a start
document), ravik-unit-sim (simulated field units) and ravik-manager-sim
(a driver-manager stand-in) for commissioning in the field.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ravik maintainers <maintainers@users.noreply.c-seed-1ca8d579.example>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst creates the service's user with adduser; shlibdeps adds the rest.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${pkg}/deb/conffiles ${pkg}/deb/postinst ${pkg}/deb/prerm ${pkg}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)

# The package and its check run with the other tests (label `package`), on
# the programs this build made; sanitizer and fuzz builds ship nothing.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
if(NOT RAVIK_SANITIZE AND NOT RAVIK_FUZZ)
  add_test(NAME package_check COMMAND ${CMAKE_SOURCE_DIR}/scripts/package --check --no-build)
  set_tests_properties(package_check PROPERTIES LABELS package TIMEOUT 600
                       ENVIRONMENT BUILD_DIR=${CMAKE_BINARY_DIR})
endif()
