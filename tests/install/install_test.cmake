# The installed library as a user sees it: `cmake --install` of the build
# tree's component "library" into a fresh prefix, then the consumer program
# (consumer/) built three ways against that prefix alone:
#   1. a CMake project with find_package(despeckle CONFIG), against the shared
#      and the static library;
#   2. the compiler with `pkg-config --cflags --libs despeckle`;
#   3. clang++ (when given) with plain -I<prefix>/include -L<prefix>/lib
#      -ldespeckle: the public headers need no GCC extension.
# Each consumer checks its result itself; their results must equal, to the
# bit, that of the same program built in the tree (REFERENCE).
#
# cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DLIBDIR= -DCXX= -DGENERATOR=
#       -DREFERENCE= [-DPKG_CONFIG=] [-DCLANG=] -P install_test.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR CXX GENERATOR REFERENCE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "install_test.cmake needs -D${var}=")
    endif()
endforeach()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                    ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(consumer ${SOURCE_DIR}/tests/install/consumer)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component library)
foreach(file ${LIBDIR}/libdespeckle.a ${LIBDIR}/libdespeckle.so ${LIBDIR}/pkgconfig/despeckle.pc
             include/despeckle/despeckle.h ${LIBDIR}/cmake/despeckle/despeckleConfig.cmake)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "the install lacks ${file}")
    endif()
endforeach()
# Nothing else of the tree: the component holds the library alone.
if(EXISTS ${prefix}/bin)
    message(FATAL_ERROR "the library's install put programs into ${prefix}/bin")
endif()

set(results)
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/cmake -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
string(FIND "${run_output}" "despeckle_DIR=${prefix}/" at)
if(at EQUAL -1)
    message(FATAL_ERROR "find_package found a package outside ${prefix}:\n${run_output}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
foreach(exe consumer_shared consumer_static)
    run(${WORK_DIR}/cmake/${exe} ${WORK_DIR}/${exe}.bin)
    list(APPEND results ${exe})
endforeach()

if(PKG_CONFIG)
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
    run(${PKG_CONFIG} --cflags --libs despeckle)
    string(STRIP "${run_output}" flags)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run(${CXX} -std=c++20 -Wall -Wextra -Wpedantic -Werror ${consumer}/consumer.cpp ${flags}
        -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/consumer_pkg_config)
    run(${WORK_DIR}/consumer_pkg_config ${WORK_DIR}/consumer_pkg_config.bin)
    list(APPEND results consumer_pkg_config)
endif()

if(CLANG)
    run(${CLANG} -std=c++20 -Wall -Wextra -Wpedantic -Werror ${consumer}/consumer.cpp
        -I${prefix}/include -L${prefix}/${LIBDIR} -ldespeckle -Wl,-rpath,${prefix}/${LIBDIR}
        -o ${WORK_DIR}/consumer_clang)
    run(${WORK_DIR}/consumer_clang ${WORK_DIR}/consumer_clang.bin)
    list(APPEND results consumer_clang)
endif()

run(${REFERENCE} ${WORK_DIR}/in_tree.bin)
foreach(name ${results})
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/in_tree.bin
                            ${WORK_DIR}/${name}.bin RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
        message(FATAL_ERROR "${name}'s result differs from the in-tree build's")
    endif()
endforeach()
string(REPLACE ";" ", " results "${results}")
message(STATUS "the installed library gives the in-tree result in ${results}")
file(REMOVE_RECURSE ${WORK_DIR})
