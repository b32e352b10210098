# yox_add_test(NAME name SOURCES ... LIBS ...): one GoogleTest executable; every test case runs in
# its own process under ctest, with a time limit.
set(YOX_TEST_TIMEOUT 300 CACHE STRING "ctest TIMEOUT of each test case, in seconds")

# A test process lives a few milliseconds: the C++ runtime linked in saves the dynamic linker's
# relocation of the shared one at every start (a tenth to a fifth of a short case). Its symbols
# stay out of the dynamic symbol table, which the verifier searches to name a routine (a search
# that grows with the table). The sanitizer and clang builds keep the shared runtime, as their
# own runtimes expect.
if(NOT (YOX_SANITIZE OR YOX_TSAN OR YOX_FUZZ OR YOX_COVERAGE))
  set(YOX_TEST_LINK_OPTIONS -static-libstdc++ -static-libgcc
                             -Wl,--exclude-libs,libstdc++.a:libgcc.a:libgcc_eh.a)
endif()

# COST: about the seconds of one case, for a tree whose ctest has no timings yet (ctest starts
# the costly ones first).
function(yox_add_test)
  cmake_parse_arguments(T "" "NAME;COST" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_link_options(${T_NAME} PRIVATE ${YOX_TEST_LINK_OPTIONS})
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT ${YOX_TEST_TIMEOUT} COST ${T_COST})
endfunction()

# One test executable per folder under tests/, from every .cpp in it.
function(yox_add_test_folder folder)
  cmake_parse_arguments(F "" "COST" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(srcs)
    yox_add_test(NAME test_${folder} SOURCES ${srcs} LIBS ${F_LIBS} COST ${F_COST})
  endif()
endfunction()
