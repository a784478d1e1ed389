# The Debian package, made by CPack from the install rules (scripts/package builds it):
# porvane_<version>_<arch>.deb, installed at the root of the file system.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME porvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Porvane team")
set(CPACK_PACKAGE_CONTACT "Porvane team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP gateway that puts console programs behind one endpoint")
set(CPACK_PACKAGE_DESCRIPTION
    "Porvane answers each HTTP request with the output of a console program listed in its\n\
INI file: the request's parameters become the program's arguments. A program runs once\n\
per request, or as a standing process fed through a shared-memory block. The package\n\
holds the gateway with its monitor window, a systemd service that runs it without the\n\
window, sample programs, and the libraries for application programs in C++ and Python.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Porvane team")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages are found by dpkg-shlibdeps; postinst needs adduser; the Python
# sample needs python3.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
