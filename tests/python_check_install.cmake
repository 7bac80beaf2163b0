# Installs the Python package offline into a fresh virtual environment that sees Debian's
# packages, with the commands README gives, from a copy of python/ (so the checkout keeps no
# build files), then runs a program of the installed package outside the checkout.
file(REMOVE_RECURSE ${WORK_DIR})
file(COPY ${SOURCE_DIR}/python DESTINATION ${WORK_DIR} PATTERN __pycache__ EXCLUDE)
execute_process(COMMAND ${PYTHON} -m venv --system-site-packages ${WORK_DIR}/venv
                COMMAND_ERROR_IS_FATAL ANY)
# The installed package, not the checkout's, is what the program imports.
unset(ENV{PYTHONPATH})
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
set(ENV{PIP_ROOT_USER_ACTION} ignore)
execute_process(COMMAND ${WORK_DIR}/venv/bin/python -m pip install --no-build-isolation --no-index
                        ./python
                WORKING_DIRECTORY ${WORK_DIR} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WORK_DIR}/venv/bin/python ${WORK_DIR}/python/tests/installed.py
                WORKING_DIRECTORY ${WORK_DIR} OUTPUT_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
if(NOT out STREQUAL "1.01 1.01 Tarnix simulated I/O node\n")
  message(FATAL_ERROR "the installed package printed: ${out}")
endif()
message(STATUS "the package installed offline into ${WORK_DIR}/venv and ran: ${out}")
