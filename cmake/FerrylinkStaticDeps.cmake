# Links SQLite, protobuf, libsodium and zlib from their static archives where
# the system has them (Debian's -dev packages do), in place of the shared
# libraries the find modules chose. Every terminal command is a process of
# its own, and resolving protobuf's and SQLite's symbols at each start took
# more of a short command such as `chats` than its query did. A library
# whose archive is missing stays shared; fmt and libqrencode ship none.
# Include after the find_package calls that make the targets.
option(FERRYLINK_STATIC_DEPS "Link SQLite, protobuf, libsodium and zlib statically where their archives exist" ON)

if(FERRYLINK_STATIC_DEPS)
  find_library(FERRYLINK_SQLITE3_ARCHIVE NAMES libsqlite3.a)
  find_library(FERRYLINK_PROTOBUF_ARCHIVE NAMES libprotobuf.a)
  find_library(FERRYLINK_SODIUM_ARCHIVE NAMES libsodium.a)
  find_library(FERRYLINK_ZLIB_ARCHIVE NAMES libz.a)

  # The archive in every configuration the imported target may pick.
  function(_ferrylink_use_archive target archive)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${archive}")
    get_target_property(_configs ${target} IMPORTED_CONFIGURATIONS)
    if(_configs)
      foreach(_c IN LISTS _configs)
        set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${_c} "${archive}")
      endforeach()
    endif()
  endfunction()

  if(FERRYLINK_SQLITE3_ARCHIVE)
    _ferrylink_use_archive(SQLite::SQLite3 "${FERRYLINK_SQLITE3_ARCHIVE}")
    set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES m ${CMAKE_DL_LIBS} Threads::Threads)
  endif()
  # protobuf's gzip streams need zlib; without its archive protobuf stays shared.
  if(FERRYLINK_PROTOBUF_ARCHIVE AND FERRYLINK_ZLIB_ARCHIVE)
    _ferrylink_use_archive(protobuf::libprotobuf "${FERRYLINK_PROTOBUF_ARCHIVE}")
    set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES "${FERRYLINK_ZLIB_ARCHIVE}"
                                                                                       Threads::Threads)
  endif()
  # pkg-config's imported target is an interface library naming the shared file.
  if(FERRYLINK_SODIUM_ARCHIVE)
    set_target_properties(PkgConfig::SODIUM PROPERTIES INTERFACE_LINK_LIBRARIES
                                                       "${FERRYLINK_SODIUM_ARCHIVE};Threads::Threads")
  endif()
endif()
