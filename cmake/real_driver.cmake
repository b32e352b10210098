# The real driver: an i386 kernel-mode image built against the platform's own headers (as the
# cross toolchain ships them) that imports only from the kernel, the HAL and the USB driver
# library. driver/ becomes yoxser.sys; the driver-shaped probes of tests/probe/ always become
# probe.sys, which proves the headers, the calling conventions and the import libraries even
# before the driver has any code. Each image is checked after linking.
message(STATUS "real platform build")

find_path(YOX_DDK_INCLUDE_DIR wdm.h PATH_SUFFIXES ddk include/ddk REQUIRED
          DOC "the cross toolchain's kernel headers")

# Nothing from user mode behind the driver's back: no default Win32 libraries, no C start-up.
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")

set(YOX_SYS_COMPILE_OPTIONS
  ${YOX_KERNEL_CXX_FLAGS}
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  # The kernel does not save floating-point state for drivers.
  -mgeneral-regs-only)
set(YOX_SYS_LINK_OPTIONS
  -nostdlib
  -Wl,--subsystem,native
  -Wl,--entry,_DriverEntry@8
  -Wl,--image-base,0x10000
  # A driver exports nothing; without this every global would be exported.
  -Wl,--exclude-all-symbols)

set(YOX_SYS_CHECK ${PROJECT_SOURCE_DIR}/scripts/check_imports.sh)
set(YOX_SYS_CHECKSUM ${PROJECT_SOURCE_DIR}/scripts/pe_checksum.sh)
option(YOX_SYS_SPLIT_SYMBOLS "Move the images' symbols and debug information into NAME.sys.debug" OFF)
set(YOX_SYS_ALLOWED_IMPORTS ${PROJECT_SOURCE_DIR}/driver/allowed_imports.txt)

# yox_add_sys(name SOURCES ... [DEFINITIONS ...] [ALLOWED_IMPORTS list] [INCLUDES ...]): one
# kernel-mode image, name.sys, checked against the driver's import list or its own.
function(yox_add_sys name)
  cmake_parse_arguments(S "" "ALLOWED_IMPORTS" "SOURCES;DEFINITIONS;INCLUDES" ${ARGN})
  if(NOT S_ALLOWED_IMPORTS)
    set(S_ALLOWED_IMPORTS ${YOX_SYS_ALLOWED_IMPORTS})
  endif()
  add_library(${name} MODULE ${S_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".sys"
    LINK_DEPENDS "${YOX_SYS_CHECK};${YOX_SYS_CHECKSUM};${S_ALLOWED_IMPORTS}")
  target_include_directories(${name} PRIVATE
    ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/driver ${S_INCLUDES})
  target_include_directories(${name} SYSTEM PRIVATE ${YOX_DDK_INCLUDE_DIR})
  target_compile_definitions(${name} PRIVATE YOX_REAL_PLATFORM ${S_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${YOX_SYS_COMPILE_OPTIONS})
  target_link_options(${name} PRIVATE ${YOX_SYS_LINK_OPTIONS})
  # libgcc for the 64-bit arithmetic helpers; it calls nothing outside itself.
  target_link_libraries(${name} PRIVATE ntoskrnl hal usbd gcc)
  # A failed check fails the link step, so the image is relinked and rechecked next time; so does
  # a change of the list or the check.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env OBJDUMP=${CMAKE_OBJDUMP}
            ${YOX_SYS_CHECK} $<TARGET_FILE:${name}> ${S_ALLOWED_IMPORTS}
    VERBATIM)
  # The check reads the symbol table, so symbols go only after it; the checksum covers the final
  # bytes, so it comes last.
  if(YOX_SYS_SPLIT_SYMBOLS)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${name}> $<TARGET_FILE:${name}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${name}>
      VERBATIM)
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${YOX_SYS_CHECKSUM} $<TARGET_FILE:${name}>
    VERBATIM)
endfunction()

# The driver's version text, "2.0.2.4X", as the image's version resource gives it: the text for
# the strings and its first four numbers for the binary fields.
file(STRINGS ${PROJECT_SOURCE_DIR}/driver/core/driver_globals.h YOX_VERSION_LINE
     REGEX "^#define DRIVER_VERSION_TEXT ")
string(REGEX REPLACE "^#define DRIVER_VERSION_TEXT \"([^\"]+)\".*" "\\1" YOX_VERSION
       "${YOX_VERSION_LINE}")
string(REGEX MATCHALL "[0-9]+" YOX_VERSION_NUMBERS "${YOX_VERSION}")
list(LENGTH YOX_VERSION_NUMBERS YOX_VERSION_COUNT)
if(NOT YOX_VERSION_COUNT EQUAL 4)
  message(FATAL_ERROR "the driver's version text \"${YOX_VERSION}\" has no four numbers")
endif()
list(JOIN YOX_VERSION_NUMBERS "," YOX_VERSION_COMMAS)
enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/package/yoxser.rc.in ${CMAKE_BINARY_DIR}/yoxser.rc @ONLY)
file(WRITE ${CMAKE_BINARY_DIR}/version.txt "${YOX_VERSION}\n")

file(GLOB_RECURSE YOX_SYS_DRIVER_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/driver/*.cpp)
file(GLOB YOX_SYS_PROBE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/probe/*_shape.cpp)

if(YOX_SYS_DRIVER_SOURCES)
  yox_add_sys(yoxser SOURCES ${YOX_SYS_DRIVER_SOURCES} ${CMAKE_BINARY_DIR}/yoxser.rc)
endif()
if(YOX_SYS_PROBE_SOURCES)
  yox_add_sys(probe SOURCES ${YOX_SYS_PROBE_SOURCES} DEFINITIONS YOX_PROBE_IMAGE)
endif()
if(NOT YOX_SYS_DRIVER_SOURCES AND NOT YOX_SYS_PROBE_SOURCES)
  message(FATAL_ERROR "real platform build: neither driver sources nor probes to build")
endif()
