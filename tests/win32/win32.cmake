# The Win32 tests and programs see our own <windows.h>; the programs in programs/ are also
# compiled against the platform's own headers when the cross compiler is at hand, so that they
# stay ordinary Win32 programs.
target_include_directories(test_win32 PRIVATE ${PROJECT_SOURCE_DIR}/sim/win32/include)

file(GLOB YOX_WIN32_PROGRAMS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/programs/*.cpp)
target_sources(test_win32 PRIVATE ${YOX_WIN32_PROGRAMS})

# The C++ compiler of the cross toolchain the real driver builds with.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake YOX_WIN32_CROSS_LINE
     REGEX "^set\\(CMAKE_CXX_COMPILER ")
string(REGEX REPLACE "^set\\(CMAKE_CXX_COMPILER ([^)]+)\\).*" "\\1" YOX_WIN32_CROSS_NAME
       "${YOX_WIN32_CROSS_LINE}")
find_program(YOX_WIN32_CROSS_CXX ${YOX_WIN32_CROSS_NAME})
if(YOX_WIN32_CROSS_CXX)
  # Nearly all of such a check is reading <windows.h>, so it is read once, at build time, into a
  # precompiled header the compiler finds in its own folder ahead of the real one. The compiler
  # takes it only for an include that comes before any code, so each program includes
  # <windows.h> first; without it (or with a stale one) the check reads the header itself, and
  # a program that lacks the include still fails.
  set(pch_dir ${CMAKE_CURRENT_BINARY_DIR}/win32_pch)
  set(pch_source ${CMAKE_CURRENT_BINARY_DIR}/win32_pch_source/windows_header.h)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "#include <windows.h>\n")
  set(YOX_WIN32_CROSS_FLAGS -std=c++17 -Wall -Wextra -Werror)
  add_custom_command(OUTPUT ${pch_dir}/windows.h.gch
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${pch_dir}
                     COMMAND ${YOX_WIN32_CROSS_CXX} ${YOX_WIN32_CROSS_FLAGS} -x c++-header
                             ${pch_source} -o ${pch_dir}/windows.h.gch
                     DEPENDS ${pch_source}
                     COMMENT "Precompiling <windows.h> for the Win32 program checks")
  add_custom_target(win32_windows_pch ALL DEPENDS ${pch_dir}/windows.h.gch)
  foreach(program ${YOX_WIN32_PROGRAMS})
    get_filename_component(name ${program} NAME_WE)
    add_test(NAME win32_program_builds_for_windows.${name}
             COMMAND ${YOX_WIN32_CROSS_CXX} ${YOX_WIN32_CROSS_FLAGS} -fsyntax-only -I${pch_dir}
                     -I${PROJECT_SOURCE_DIR}/include ${program})
  endforeach()
endif()
