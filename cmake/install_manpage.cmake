# Installs one man page, compressed (gzip -9n, as Debian wants it), with the documentation folder
# it names taken from the prefix of this install (cmake --install --prefix, or /usr in the Debian
# package), not from the prefix the build was configured with. Included by install(CODE) with:
#   DWO_MAN_SOURCE  the page made in the build folder (its %%DOCDIR%% is replaced)
#   DWO_MAN_DIR     its folder below the prefix (share/man/man1)
#   DWO_DOCDIR      the documentation folder, below the prefix or absolute
set(dwo_docdir "${DWO_DOCDIR}")
if(NOT IS_ABSOLUTE "${dwo_docdir}")
  set(dwo_docdir "${CMAKE_INSTALL_PREFIX}/${dwo_docdir}")
endif()
file(READ "${DWO_MAN_SOURCE}" dwo_page)
string(REPLACE "%%DOCDIR%%" "${dwo_docdir}" dwo_page "${dwo_page}")
set(dwo_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${DWO_MAN_DIR}")
get_filename_component(dwo_name "${DWO_MAN_SOURCE}" NAME)
file(MAKE_DIRECTORY "${dwo_dir}")
file(REMOVE "${dwo_dir}/${dwo_name}" "${dwo_dir}/${dwo_name}.gz")
file(WRITE "${dwo_dir}/${dwo_name}" "${dwo_page}")
execute_process(COMMAND gzip -9n "${dwo_dir}/${dwo_name}" RESULT_VARIABLE dwo_rc)
if(NOT dwo_rc EQUAL 0)
  message(FATAL_ERROR "gzip ${dwo_dir}/${dwo_name} failed (${dwo_rc})")
endif()
file(CHMOD "${dwo_dir}/${dwo_name}.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Installing: ${dwo_dir}/${dwo_name}.gz")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dwo_dir}/${dwo_name}.gz")
