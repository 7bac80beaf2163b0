# Installs the build into a fresh prefix, then builds and runs consumers of the reader against
# it: C++ through find_package(tarnix) with tarnix::od and tarnix::od_static, C through
# pkg-config tarnix-od.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} COMMAND_ERROR_IS_FATAL ANY)

set(expected "Producer heartbeat time \\(0x1017:00, UNSIGNED16\\)")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${prefix} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build COMMAND_ERROR_IS_FATAL ANY)
foreach(program od_consumer od_consumer_static)
  execute_process(COMMAND ${WORK_DIR}/cmake-build/${program} ${EDS} OUTPUT_VARIABLE out
                  COMMAND_ERROR_IS_FATAL ANY)
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${program} built with find_package printed: ${out}")
  endif()
endforeach()

file(GLOB_RECURSE pc_files ${prefix}/*/tarnix-od.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs tarnix-od OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND cc -std=c99 ${SOURCE_DIR}/od_consumer.c -o ${WORK_DIR}/pc-od-consumer ${flags}
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "-L[^;]+" libflag "${flags}")
string(SUBSTRING "${libflag}" 2 -1 libdir)
set(ENV{LD_LIBRARY_PATH} ${libdir})
execute_process(COMMAND ${WORK_DIR}/pc-od-consumer ${EDS} OUTPUT_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
if(NOT out MATCHES "status 0, 38 entries")
  message(FATAL_ERROR "C consumer built with pkg-config printed: ${out}")
endif()
message(STATUS "installed reader works through find_package (shared and static) and pkg-config")
