# The yoxsim tests run the program itself, as `make run` and a user do.
add_dependencies(test_yoxsim yoxsim)
target_compile_definitions(test_yoxsim PRIVATE YOXSIM_PROGRAM="$<TARGET_FILE:yoxsim>")

# The pty bridge driven by the distribution's own serial programs, as a user drives it: pyserial
# under the distribution's interpreter (another python3 first on PATH would lack the package)
# and picocom. They run in real time; each wait inside has its own guard, and this limit only
# ends a hang.
# They take seconds of real time, so they start first (COST: about their seconds).
function(yox_add_pty_test script cost)
  add_test(NAME yoxsim_${script}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/yoxsim/${script}.py
                   $<TARGET_FILE:yoxsim>)
  set_tests_properties(yoxsim_${script} PROPERTIES TIMEOUT 900 COST ${cost}
                                                   ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endfunction()
yox_add_pty_test(pty_pyserial_test 6)
yox_add_pty_test(pty_picocom_test 1)
# The mapping from the slave's termios to the port's settings, tested on its own.
target_sources(test_yoxsim PRIVATE ${PROJECT_SOURCE_DIR}/tools/yoxsim/pty_line.cpp)
