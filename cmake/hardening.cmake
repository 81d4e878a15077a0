# The protections every Debian package is built with: the program parses tags, covers,
# subtitles, playlists and feeds from outside in process. The flags are dpkg-buildflags' own
# (with every hardening feature on) where it exists, completed by the same set by hand.
# Linking with RELRO, BIND_NOW and PIE holds for every build but the fuzz targets; the stack
# protector and control-flow protection stay out of the sanitizer builds, which keep their own
# instrumentation; _FORTIFY_SOURCE needs optimisation, so only optimised plain builds take it.
set(quen_hardening_families -fstack-protector -fcf-protection -D_FORTIFY_SOURCE -Wl,-z,relro
    -Wl,-z,now)
set(quen_hardening_by_hand -fstack-protector-strong -fcf-protection -D_FORTIFY_SOURCE=2
    -Wl,-z,relro -Wl,-z,now)

# Only the hardening options of dpkg-buildflags' answer: its -O2 and -g are the build type's.
set(quen_hardening)
find_program(QUEN_DPKG_BUILDFLAGS dpkg-buildflags)
if(QUEN_DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${QUEN_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(NOT failed)
      separate_arguments(answer UNIX_COMMAND "${answer}")
      list(FILTER answer INCLUDE REGEX
           "^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-D_FORTIFY_SOURCE|-Wl,-z,)")
      list(APPEND quen_hardening ${answer})
    endif()
  endforeach()
endif()
foreach(flag ${quen_hardening_by_hand})
  set(given FALSE)
  foreach(family ${quen_hardening_families})
    if(flag MATCHES "^${family}")
      foreach(taken ${quen_hardening})
        if(taken MATCHES "^${family}")
          set(given TRUE)
        endif()
      endforeach()
    endif()
  endforeach()
  if(NOT given)
    list(APPEND quen_hardening ${flag})
  endif()
endforeach()
list(REMOVE_DUPLICATES quen_hardening)

set(quen_link_hardening ${quen_hardening})
list(FILTER quen_link_hardening INCLUDE REGEX "^-Wl,")
set(quen_fortify ${quen_hardening})
list(FILTER quen_fortify INCLUDE REGEX "^-D_FORTIFY_SOURCE")
set(quen_compile_hardening ${quen_hardening})
list(FILTER quen_compile_hardening EXCLUDE REGEX "^(-Wl,|-D_FORTIFY_SOURCE)")

set(quen_optimised_builds Release RelWithDebInfo MinSizeRel)
set(QUEN_HARDENED OFF)
if(NOT QUEN_FUZZ)
  add_link_options(${quen_link_hardening})
  if(NOT (QUEN_SANITIZE OR QUEN_SANITIZE_THREAD))
    include(CheckPIESupported)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    add_compile_options(${quen_compile_hardening})
    if(CMAKE_BUILD_TYPE IN_LIST quen_optimised_builds)
      add_compile_options(${quen_fortify})
      set(QUEN_HARDENED ON)
    endif()
  endif()
endif()
# For the package test: whether the executable must carry every protection.
set(QUEN_HARDENED ${QUEN_HARDENED} CACHE INTERNAL "built with every hardening flag")
message(STATUS "hardening: ${quen_hardening} (all of it: ${QUEN_HARDENED})")
