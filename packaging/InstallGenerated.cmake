# Runs at install time (cmake --install, cpack), when CMAKE_INSTALL_PREFIX is
# the prefix being installed to: writes the files that name installed paths
# and installs them with file(INSTALL), which adds DESTDIR and records them.
# Set by packaging/CMakeLists.txt before this script: TEAMLINE_PACKAGING_DIR,
# TEAMLINE_GENERATED_DIR, TEAMLINE_APP_SUBDIR, TEAMLINE_MIME_TYPES,
# TEAMLINE_LEGACY_MODULE.

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT prefix STREQUAL "/")
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
endif()
set(app_dir "${prefix}/${TEAMLINE_APP_SUBDIR}")
set(service_dir "${app_dir}/lib/QXUsb")
set(destdir "$ENV{DESTDIR}")

# Files for one prefix are made in a folder of their own, so that installs
# to different prefixes at the same time do not write over each other's.
string(MD5 prefix_key "${prefix}")
set(gen "${TEAMLINE_GENERATED_DIR}/${prefix_key}")
file(MAKE_DIRECTORY "${gen}")

# One word of a unit file's command line or path list, or the program word
# of a desktop entry's Exec key: "%" is doubled (both read it as the start
# of a field code), and a word with anything but the plain characters given
# is put in double quotes, with a backslash before each backslash and each
# character of ARGN.
function(teamline_quote_word out value plain)
  string(REPLACE "%" "%%" value "${value}")
  if(value MATCHES "[^%${plain}]")
    string(REPLACE "\\" "\\\\" value "${value}")
    foreach(char IN LISTS ARGN)
      string(REPLACE "${char}" "\\${char}" value "${value}")
    endforeach()
    set(value "\"${value}\"")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
set(unit_plain "A-Za-z0-9/._+@:,=-")

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The USB service units, one per edition; each service runs under the name
# its edition's program connects to.
foreach(edition teamline hostline)
  if(edition STREQUAL "teamline")
    set(SERVICE_NAME QXUsb)
    set(OTHER_UNIT QXUsbOp.service)
    set(PRODUCT_NAME "Corvantis Teamline")
  else()
    set(SERVICE_NAME QXUsbOp)
    set(OTHER_UNIT QXUsb.service)
    set(PRODUCT_NAME "Corvantis Hostline")
  endif()
  set(UNIT_NAME ${SERVICE_NAME}.service)
  set(service_path "${service_dir}/${SERVICE_NAME}")
  string(LENGTH "${service_path}" service_path_length)
  if(service_path_length GREATER 106)
    message(WARNING "The USB service's socket name \"${service_path}\" is longer than the "
      "106 bytes a socket name may have: the program will not reach the service.")
  endif()
  teamline_quote_word(SERVICE_EXEC "${service_path}" "${unit_plain}" "\"")
  # In the arguments (not the program's path) "$" starts an environment
  # variable.
  string(REPLACE "$" "$$" SERVICE_SOCKET "${SERVICE_EXEC}")
  teamline_quote_word(log_word "-${service_dir}/log" "${unit_plain}" "\"")
  teamline_quote_word(dump_word "-${service_dir}/dump" "${unit_plain}" "\"")
  set(SERVICE_RW_PATHS "${log_word} ${dump_word}")
  configure_file("${TEAMLINE_PACKAGING_DIR}/usb-service.unit.in" "${gen}/${UNIT_NAME}" @ONLY)
  file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE
    PERMISSIONS ${readable} FILES "${gen}/${UNIT_NAME}")
endforeach()

# The desktop entry with the link schemes.
teamline_quote_word(DESKTOP_EXEC "${prefix}/bin/corvantis-teamline" "A-Za-z0-9/._+-"
  "\"" "`" "$")
# The key's value is a string, in which a backslash is written twice.
string(REPLACE "\\" "\\\\" DESKTOP_EXEC "${DESKTOP_EXEC}")
set(DESKTOP_MIME_TYPES "${TEAMLINE_MIME_TYPES}")
configure_file("${TEAMLINE_PACKAGING_DIR}/corvantis-teamline.desktop.in"
  "${gen}/corvantis-teamline.desktop" @ONLY)
file(INSTALL DESTINATION "${prefix}/share/applications" TYPE FILE
  PERMISSIONS ${readable} FILES "${gen}/corvantis-teamline.desktop")

# The command on PATH, a relative link into the program's folder; the
# program resolves its own folder through /proc/self/exe, so it finds lib/
# and script/ all the same.
file(RELATIVE_PATH program_link "${prefix}/bin" "${app_dir}/corvantis-teamline")
file(REMOVE "${gen}/bin/corvantis-teamline")
file(MAKE_DIRECTORY "${gen}/bin")
file(CREATE_LINK "${program_link}" "${gen}/bin/corvantis-teamline" SYMBOLIC)
file(INSTALL DESTINATION "${prefix}/bin" TYPE FILE FILES "${gen}/bin/corvantis-teamline")

# OpenSSL's legacy module beside its configuration. A link inside the same
# top-level folder as the module (/usr for the package) is relative, as
# Debian asks, so it holds wherever that tree is mounted; otherwise it names
# the module's absolute path.
file(REMOVE "${gen}/legacy/legacy.so")
file(MAKE_DIRECTORY "${gen}/legacy")
set(legacy_target "${TEAMLINE_LEGACY_MODULE}")
string(REGEX MATCH "^/[^/]+" module_top "${TEAMLINE_LEGACY_MODULE}")
string(REGEX MATCH "^/[^/]+" link_top "${app_dir}")
if(module_top AND module_top STREQUAL link_top)
  file(RELATIVE_PATH legacy_target "${app_dir}/lib/legacy" "${TEAMLINE_LEGACY_MODULE}")
endif()
file(CREATE_LINK "${legacy_target}" "${gen}/legacy/legacy.so" SYMBOLIC)
file(INSTALL DESTINATION "${app_dir}/lib/legacy" TYPE FILE FILES "${gen}/legacy/legacy.so")

# The self-hosted edition's name of the USB service: the same program, which
# names its socket, log and dumps after the name it was started by.
set(service_twin "${destdir}${service_dir}/QXUsbOp")
message(STATUS "Installing: ${service_twin}")
file(REMOVE "${service_twin}")
file(CREATE_LINK "${destdir}${service_dir}/QXUsb" "${service_twin}" COPY_ON_ERROR)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${service_dir}/QXUsbOp")

# The service keeps its log and dumps beside itself. Its unit lets it write
# only these two folders, so they exist beforehand, with the modes the
# service would give them.
foreach(folder log dump)
  set(path "${destdir}${service_dir}/${folder}")
  message(STATUS "Installing: ${path}")
  file(MAKE_DIRECTORY "${path}")
endforeach()
file(CHMOD "${destdir}${service_dir}/log" PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_WRITE GROUP_EXECUTE SETGID WORLD_READ)
file(CHMOD "${destdir}${service_dir}/dump" PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_WRITE GROUP_EXECUTE)
