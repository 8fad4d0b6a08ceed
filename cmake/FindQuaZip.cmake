# QuaZip for Qt 5 (Debian: libquazip5-dev) as the imported target QuaZip::QuaZip, which brings
# zlib with it. Debian's own package file lies outside the usual search paths, reports under
# another name and gives variables only, so it is read here and wrapped.
find_package(ZLIB REQUIRED)
set(FPHSA_NAME_MISMATCHED TRUE)
find_package(QuaZip5 QUIET PATHS /usr/share/quazip NO_DEFAULT_PATH)
unset(FPHSA_NAME_MISMATCHED)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(QuaZip REQUIRED_VARS QUAZIP_LIBRARIES QUAZIP_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "install libquazip5-dev")

if(QuaZip_FOUND AND NOT TARGET QuaZip::QuaZip)
  add_library(QuaZip::QuaZip UNKNOWN IMPORTED)
  set_target_properties(QuaZip::QuaZip PROPERTIES
    IMPORTED_LOCATION "${QUAZIP_LIBRARIES}"
    INTERFACE_INCLUDE_DIRECTORIES "${QUAZIP_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "Qt5::Core;ZLIB::ZLIB")
endif()
