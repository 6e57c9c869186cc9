# Run by `cmake --install` and by cpack (install(CODE) in CMakeLists.txt
# beside this file), when the prefix is known: `cmake --install --prefix`
# and cpack choose it then, not at configure time.
#
# For the component tarn (TARN_COMPONENT), installs the settings example,
# the systemd units, and the manual page and the changelog compressed as
# Debian wants them (gzip -9n: no name, no time); for the component desktop,
# the changelog of tarn-desktop and the manual page's names for its programs. Their folders follow
# the prefix, except under /usr, whose system files live at the root as
# GNUInstallDirs and Debian place them: /etc/tarn and /lib/systemd/system.
# The units name the programs and the settings by their installed paths.
#
# Expects TARN_COMPONENT, TARN_PACKAGING_DIR (this folder), TARN_MAN_PAGE (tarn.1 as
# configured) and the folders TARN_BINDIR,
# TARN_DATAROOTDIR, TARN_SYSCONFDIR and TARN_SYSTEMD_UNIT_DIR, each relative
# to the prefix or absolute.

# <dir> as installed below the prefix (or as given, when absolute).
function(tarn_prefix_path dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# <dir> of system files: at the root when the prefix is /usr.
function(tarn_system_path dir out)
  string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
  if(NOT IS_ABSOLUTE "${dir}" AND prefix STREQUAL "/usr")
    set(${out} "/${dir}" PARENT_SCOPE)
  else()
    tarn_prefix_path("${dir}" path)
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()

tarn_prefix_path("${TARN_BINDIR}" tarn_bin_dir)
tarn_prefix_path("${TARN_DATAROOTDIR}" tarn_data_dir)
tarn_system_path("${TARN_SYSCONFDIR}" tarn_etc_dir)
tarn_system_path("${TARN_SYSTEMD_UNIT_DIR}" tarn_unit_dir)

# <source> compressed into <path> below DESTDIR, mode 0644.
function(tarn_install_gzip source path)
  set(target "$ENV{DESTDIR}${path}")
  get_filename_component(folder "${target}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  message(STATUS "Installing: ${target}")
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source}: failed")
  endif()
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# <link> in the manual's folder, a symbolic link to Tarn_Server.1.gz.
function(tarn_install_man_link link)
  set(path "$ENV{DESTDIR}${tarn_data_dir}/man/man1/${link}")
  message(STATUS "Installing: ${path}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${tarn_data_dir}/man/man1")
  file(REMOVE "${path}")
  file(CREATE_LINK Tarn_Server.1.gz "${path}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

if(TARN_COMPONENT STREQUAL "desktop")
  # The programs with windows are documented by the same page.
  tarn_install_man_link(Tarn_Server_Window.1.gz)
  tarn_install_man_link(Tarn_Relay_Window.1.gz)
  tarn_install_gzip("${TARN_PACKAGING_DIR}/debian/changelog" "${tarn_data_dir}/doc/tarn-desktop/changelog.gz")
  return()
endif()

file(INSTALL "${TARN_PACKAGING_DIR}/Tarnwick.conf" DESTINATION "${tarn_etc_dir}/tarn")

# The units are written as they are used from a /usr prefix; other prefixes
# get their own paths in them.
foreach(unit tarn-server.service tarn-relay.service)
  file(READ "${TARN_PACKAGING_DIR}/${unit}" text)
  string(REPLACE "/usr/bin/" "${tarn_bin_dir}/" text "${text}")
  string(REPLACE "/usr/share/" "${tarn_data_dir}/" text "${text}")
  string(REPLACE "/etc/tarn/" "${tarn_etc_dir}/tarn/" text "${text}")
  set(path "$ENV{DESTDIR}${tarn_unit_dir}/${unit}")
  message(STATUS "Installing: ${path}")
  file(WRITE "${path}" "${text}")
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
endforeach()

# One page for both programs: Tarn_Relay.1.gz links to Tarn_Server.1.gz.
tarn_install_gzip("${TARN_MAN_PAGE}" "${tarn_data_dir}/man/man1/Tarn_Server.1.gz")
tarn_install_man_link(Tarn_Relay.1.gz)
# A native package's changelog.
tarn_install_gzip("${TARN_PACKAGING_DIR}/debian/changelog" "${tarn_data_dir}/doc/tarn/changelog.gz")
