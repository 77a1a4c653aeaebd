# Optional dependencies, declared here and nowhere else. Each is a feature
# with a cache setting ORVALIS_WITH_<NAME> = AUTO (use it when found), ON
# (require it) or OFF. The answers reach the code through the generated
# header "orvalis/Features.h" (ORVALIS_HAVE_<NAME> is 0 or 1) and CMake
# through the variable of the same name. The core, `orvalis --headless`,
# orvalis-play and their tests build and run without any of them.

# orvalis_feature(<NAME> <description> <find_package arguments...>)
macro(orvalis_feature name description)
  set(ORVALIS_WITH_${name} AUTO CACHE STRING "${description}: AUTO, ON or OFF")
  set_property(CACHE ORVALIS_WITH_${name} PROPERTY STRINGS AUTO ON OFF)
  set(ORVALIS_HAVE_${name} OFF)
  if(NOT ORVALIS_WITH_${name} STREQUAL "OFF")
    if(ORVALIS_WITH_${name} STREQUAL "ON")
      find_package(${ARGN} REQUIRED)
    else()
      find_package(${ARGN} QUIET)
    endif()
    if(${ARGV2}_FOUND)
      set(ORVALIS_HAVE_${name} ON)
    endif()
  endif()
  if(ORVALIS_HAVE_${name})
    message(STATUS "Feature ${name} (${description}): yes")
  else()
    message(STATUS "Feature ${name} (${description}): no")
  endif()
endmacro()

orvalis_feature(QT "Qt 6 Widgets: the tray item, menus and windows" Qt6 6.2 COMPONENTS Widgets)
orvalis_feature(CURL "libcurl: the analytics transport" CURL 7.74)

# The keyboard's volume keys on X11: grabs on the toolkit's own X connection
# (xcb, with xcb-keysyms to find the keys' codes). Through pkg-config, which
# the macro above does not cover.
set(ORVALIS_WITH_XCB AUTO CACHE STRING "xcb and xcb-keysyms: the volume keys on X11: AUTO, ON or OFF")
set_property(CACHE ORVALIS_WITH_XCB PROPERTY STRINGS AUTO ON OFF)
set(ORVALIS_HAVE_XCB OFF)
if(ORVALIS_HAVE_QT AND NOT ORVALIS_WITH_XCB STREQUAL "OFF")
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(ORVALIS_XCB QUIET IMPORTED_TARGET xcb xcb-keysyms)
  endif()
  if(ORVALIS_XCB_FOUND)
    set(ORVALIS_HAVE_XCB ON)
  elseif(ORVALIS_WITH_XCB STREQUAL "ON")
    message(FATAL_ERROR "ORVALIS_WITH_XCB=ON, but xcb or xcb-keysyms (libxcb1-dev libxcb-keysyms1-dev) is missing")
  endif()
endif()
if(ORVALIS_HAVE_XCB)
  message(STATUS "Feature XCB (the volume keys on X11): yes")
else()
  message(STATUS "Feature XCB (the volume keys on X11): no")
endif()

# libpulse has no CMake package of its own: its pkg-config module is the
# feature's package.
set(ORVALIS_WITH_PULSE AUTO CACHE STRING "libpulse: muting a followed player's own stream: AUTO, ON or OFF")
set(ORVALIS_HAVE_PULSE OFF)
if(NOT ORVALIS_WITH_PULSE STREQUAL "OFF")
  find_package(PkgConfig REQUIRED)
  if(ORVALIS_WITH_PULSE STREQUAL "ON")
    pkg_check_modules(ORVALIS_PULSE REQUIRED IMPORTED_TARGET libpulse)
  else()
    pkg_check_modules(ORVALIS_PULSE QUIET IMPORTED_TARGET libpulse)
  endif()
  if(ORVALIS_PULSE_FOUND)
    set(ORVALIS_HAVE_PULSE ON)
  endif()
endif()
if(ORVALIS_HAVE_PULSE)
  message(STATUS "Feature PULSE (libpulse: muting a followed player's own stream): yes")
else()
  message(STATUS "Feature PULSE (libpulse: muting a followed player's own stream): no")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/Features.h.in ${PROJECT_BINARY_DIR}/generated/orvalis/Features.h @ONLY)
add_library(orvalis_features INTERFACE)
target_include_directories(orvalis_features INTERFACE ${PROJECT_BINARY_DIR}/generated)
