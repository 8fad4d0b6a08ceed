# The Firebird client library (Debian: firebird-dev, libfbclient2) as the imported target
# Firebird::fbclient, with the folder of ibase.h.
find_path(FIREBIRD_INCLUDE_DIR ibase.h PATH_SUFFIXES firebird)
find_library(FIREBIRD_CLIENT_LIBRARY NAMES fbclient)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Firebird REQUIRED_VARS FIREBIRD_CLIENT_LIBRARY FIREBIRD_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "install firebird-dev and libfbclient2")

if(Firebird_FOUND AND NOT TARGET Firebird::fbclient)
  add_library(Firebird::fbclient UNKNOWN IMPORTED)
  set_target_properties(Firebird::fbclient PROPERTIES
    IMPORTED_LOCATION "${FIREBIRD_CLIENT_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${FIREBIRD_INCLUDE_DIR}")
endif()
mark_as_advanced(FIREBIRD_INCLUDE_DIR FIREBIRD_CLIENT_LIBRARY)
