# Settings shared by every target of our own. Link `ferrylink_settings` to get
# the warnings, the sanitizers chosen at configure time and the include root.
option(FERRYLINK_WERROR "Treat warnings as errors" ON)
set(FERRYLINK_SANITIZE "" CACHE STRING
    "Comma-separated sanitizers: address, undefined, thread (empty for none)")

add_library(ferrylink_settings INTERFACE)
target_include_directories(ferrylink_settings INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_features(ferrylink_settings INTERFACE cxx_std_23)
# Designated initializers leave the other members at their defaults on purpose.
target_compile_options(ferrylink_settings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(FERRYLINK_WERROR)
  target_compile_options(ferrylink_settings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports false overlaps inside std::string concatenation at -O3
  # (GCC bug 105329), which would fail the optimised builds.
  target_compile_options(ferrylink_settings INTERFACE -Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # GUARDED_BY and friends are checked with clang; g++ ignores the attributes.
  target_compile_options(ferrylink_settings INTERFACE -Wthread-safety)
  # libstdc++ 12 offers std::expected only when the compiler reports C++20
  # concepts in full; clang 16 implements them but reports an older value.
  add_compile_options(-Wno-macro-redefined -Wno-builtin-macro-redefined -D__cpp_concepts=202002L)
endif()

if(FERRYLINK_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${FERRYLINK_SANITIZE}")
  foreach(_s IN LISTS _sanitizers)
    target_compile_options(ferrylink_settings INTERFACE -fsanitize=${_s})
    target_link_options(ferrylink_settings INTERFACE -fsanitize=${_s})
  endforeach()
  target_compile_options(ferrylink_settings INTERFACE -fno-omit-frame-pointer
                                                      -fno-sanitize-recover=all)
  target_link_options(ferrylink_settings INTERFACE -fno-sanitize-recover=all)
endif()

# The CI build type: optimised, with debug info and with assertions kept.
set(CMAKE_CXX_FLAGS_CHECK "-O1 -g" CACHE STRING "Flags for the Check build type")
set(CMAKE_EXE_LINKER_FLAGS_CHECK "" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS_CHECK "" CACHE STRING "")

# ferrylink_library(name SOURCES ... DEPS ...): one static library per folder.
function(ferrylink_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ferrylink_settings ${ARG_DEPS})
endfunction()
