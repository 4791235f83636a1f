# What a build carries for updating itself. The values live in one small generated source per
# executable (see src/update/build_info.h), so a test program with keys of its own costs a link,
# not a rebuild of the libraries.
#
#   QV_VERSION         the program's version; empty (the default): the project version
#   QV_UPDATE_KEYS     trusted Ed25519 public keys of the update feed, 64 hexadecimal digits each,
#                      separated by ";" or ","; none (the default) means the build cannot update
#   QV_UPDATE_SOURCES  built-in update sources (https base addresses), separated by ";" or ","
#   QV_PACKAGED        ON in a build made for a distribution package (scripts/package): the
#                      package manager updates it, so it never updates itself, keys or not
set(QV_VERSION "" CACHE STRING "The program's version (empty: the project version)")
set(QV_UPDATE_KEYS "" CACHE STRING "Trusted Ed25519 public keys of the update feed (64 hex digits each)")
set(QV_UPDATE_SOURCES "" CACHE STRING "Built-in update sources (https base addresses)")
option(QV_PACKAGED "A build for a distribution package: updated by the package manager" OFF)

# Splits a ;- or ,-separated setting into a list without blank entries.
function(_qv_split_setting out value)
  string(REPLACE "," ";" value "${value}")
  set(items "")
  foreach(item IN LISTS value)
    string(STRIP "${item}" item)
    if(NOT item STREQUAL "")
      list(APPEND items "${item}")
    endif()
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

# A list of keys, each checked: anything but 64 hexadecimal digits stops the configuration.
function(_qv_checked_keys out value)
  _qv_split_setting(keys "${value}")
  foreach(key IN LISTS keys)
    string(LENGTH "${key}" len)
    if(NOT len EQUAL 64 OR NOT key MATCHES "^[0-9a-fA-F]+$")
      message(FATAL_ERROR "QV_UPDATE_KEYS: \"${key}\" is not an Ed25519 public key of 64 hexadecimal digits")
    endif()
  endforeach()
  set(${out} "${keys}" PARENT_SCOPE)
endfunction()

_qv_checked_keys(_QV_CHECKED_UPDATE_KEYS "${QV_UPDATE_KEYS}")
# Read at every configure, so a new project version is never hidden by a cached old one.
set(_QV_BUILD_VERSION "${QV_VERSION}")
if(_QV_BUILD_VERSION STREQUAL "")
  set(_QV_BUILD_VERSION "${PROJECT_VERSION}")
endif()
if(NOT _QV_BUILD_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+([-+][0-9A-Za-z.+-]*)?$")
  message(FATAL_ERROR "QV_VERSION: \"${_QV_BUILD_VERSION}\" is not a version such as 1.2.3")
endif()
foreach(source IN LISTS QV_UPDATE_SOURCES)
  if(source MATCHES "[\"\\\\]")
    message(FATAL_ERROR "QV_UPDATE_SOURCES: \"${source}\" is not an address")
  endif()
endforeach()

# qv_update_build_info(TARGET [VERSION v] [KEYS key...]): compiles the build's version, keys and
# sources into TARGET. VERSION replaces the build's version and KEYS QV_UPDATE_KEYS for this target
# (tests build programs of several versions that trust throwaway keys); KEYS with no value gives a
# target without keys.
function(qv_update_build_info target)
  cmake_parse_arguments(B "" "VERSION" "KEYS" ${ARGN})
  if("KEYS" IN_LIST ARGN)
    _qv_checked_keys(keys "${B_KEYS}")
  else()
    set(keys "${_QV_CHECKED_UPDATE_KEYS}")
  endif()
  set(QV_BI_KEYS "")
  list(LENGTH keys QV_BI_KEY_COUNT)
  foreach(key IN LISTS keys)
    string(APPEND QV_BI_KEYS "\"${key}\", ")
  endforeach()
  _qv_split_setting(sources "${QV_UPDATE_SOURCES}")
  list(JOIN sources "," QV_BI_SOURCES)
  set(QV_BI_VERSION "${_QV_BUILD_VERSION}")
  if(QV_PACKAGED)
    set(QV_BI_PACKAGED "true")
  else()
    set(QV_BI_PACKAGED "false")
  endif()
  if(B_VERSION)
    if(NOT B_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+([-+][0-9A-Za-z.+-]*)?$")
      message(FATAL_ERROR "qv_update_build_info: \"${B_VERSION}\" is not a version such as 1.2.3")
    endif()
    set(QV_BI_VERSION "${B_VERSION}")
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/gen/${target}_build_info.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/src/update/build_info.cpp.in" "${file}" @ONLY)
  target_sources(${target} PRIVATE "${file}")
endfunction()
