# Run by CPack on the Debian package's tree before it is packed. /usr/bin/node belongs to the
# distribution's nodejs package, so the package keeps the shell and its node in the resource
# directory, /usr/lib/<product> (found by the shell's last rule), with a link in /usr/bin.
set(usr ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(resource_dir lib/${CPACK_PACKAGE_NAME})
file(RENAME ${usr}/bin/node ${usr}/${resource_dir}/node)
file(RENAME ${usr}/bin/${CPACK_MIREVO_PROGRAM} ${usr}/${resource_dir}/${CPACK_MIREVO_PROGRAM})
file(CREATE_LINK ../${resource_dir}/${CPACK_MIREVO_PROGRAM} ${usr}/bin/${CPACK_MIREVO_PROGRAM} SYMBOLIC)
