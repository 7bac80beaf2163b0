# Installs the build into a fresh prefix, then builds and runs a tiny C consumer against it,
# once through find_package(tarnix) and once through pkg-config, and the C++ contract program
# the same two ways, run against tarnix-modsim (MODSIM).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} COMMAND_ERROR_IS_FATAL ANY)

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${prefix} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build COMMAND_ERROR_IS_FATAL ANY)
foreach(consumer consumer static_consumer)
  execute_process(COMMAND ${WORK_DIR}/cmake-build/${consumer} OUTPUT_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
  if(NOT out MATCHES "tarnix 1.01")
    message(FATAL_ERROR "${consumer} built with find_package printed: ${out}")
  endif()
endforeach()
# The static consumer holds the library itself.
execute_process(COMMAND ldd ${WORK_DIR}/cmake-build/static_consumer OUTPUT_VARIABLE linked)
if(linked MATCHES "libtarnix")
  message(FATAL_ERROR "static_consumer is linked with the shared library: ${linked}")
endif()

# The programs are installed, and find the library installed beside them.
execute_process(COMMAND ${prefix}/bin/tarnix version OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0 OR NOT out MATCHES "1.01")
  message(FATAL_ERROR "installed tarnix version ended with ${status}: ${out}${err}")
endif()
execute_process(COMMAND ${prefix}/bin/tarnix-modsim --help OUTPUT_VARIABLE out RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT out MATCHES "usage: tarnix-modsim")
  message(FATAL_ERROR "installed tarnix-modsim --help ended with ${status}: ${out}")
endif()

# The contract program prints the abort of its read of 0x2FFF:00 and ends with status 0.
set(contract_output "^06020000 node 5: read 0x2FFF:00 as 1 byte: SDO abort 0x06020000 object does not exist")
function(run_contract program how)
  execute_process(COMMAND sh ${SOURCE_DIR}/run_against_modsim.sh ${MODSIM} ${program}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0 OR NOT out MATCHES "${contract_output}")
    message(FATAL_ERROR "C++ contract program built with ${how} ended with ${status} and printed: ${out}${err}")
  endif()
endfunction()
run_contract(${WORK_DIR}/cmake-build/contract find_package)

file(GLOB_RECURSE pc_files ${prefix}/*/tarnix.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs tarnix OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND cc -std=c99 ${SOURCE_DIR}/consumer.c -o ${WORK_DIR}/pc-consumer ${flags}
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "-L[^;]+" libflag "${flags}")
string(SUBSTRING "${libflag}" 2 -1 libdir)
set(ENV{LD_LIBRARY_PATH} ${libdir})
execute_process(COMMAND ${WORK_DIR}/pc-consumer OUTPUT_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
if(NOT out MATCHES "tarnix 1.01")
  message(FATAL_ERROR "consumer built with pkg-config printed: ${out}")
endif()
execute_process(COMMAND c++ -std=c++20 ${SOURCE_DIR}/contract.cpp -o ${WORK_DIR}/pc-contract ${flags}
                COMMAND_ERROR_IS_FATAL ANY)
run_contract(${WORK_DIR}/pc-contract pkg-config)

# pkg-config --static links a C program with the static library alone (a libdir that holds only
# libtarnix.a), the C++ runtime coming from the private libraries.
file(MAKE_DIRECTORY ${WORK_DIR}/static-lib)
file(COPY ${libdir}/libtarnix.a DESTINATION ${WORK_DIR}/static-lib)
execute_process(COMMAND pkg-config --static --define-variable=libdir=${WORK_DIR}/static-lib --cflags --libs tarnix
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND cc -std=c99 ${SOURCE_DIR}/consumer.c -o ${WORK_DIR}/pc-static-consumer ${flags}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${WORK_DIR}/pc-static-consumer OUTPUT_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
if(NOT out MATCHES "tarnix 1.01")
  message(FATAL_ERROR "consumer built with pkg-config --static printed: ${out}")
endif()
message(STATUS "installed package works through find_package and pkg-config, shared and static, from C and C++; the programs run")
