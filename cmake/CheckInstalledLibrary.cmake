# Installs the build at BUILD_DIR into PREFIX and checks what a user gets:
# the shared library exports no test control and no call of the host
# backend's stand-in runtime, the package's targets pass no TAVO_DEVICE_*
# definition on, and a program that links the registration target alone
# (CONSUMER_SOURCE) builds against PREFIX and starts without a library path.
# Run as: cmake -DBUILD_DIR=... -DPREFIX=... -DNM=nm -DCONSUMER_SOURCE=...
#   -DGENERATOR=... -DCXX_COMPILER=... [-DCONSUMER_FLAGS=...] -P <this file>
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
    RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed")
endif()

file(GLOB_RECURSE libraries ${PREFIX}/lib*/libTavoStitchingCore.so)
if(NOT libraries)
    message(FATAL_ERROR "no libTavoStitchingCore.so installed under ${PREFIX}")
endif()
foreach(library IN LISTS libraries)
    execute_process(COMMAND ${NM} -D -C --defined-only ${library}
        OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${NM} -D ${library} failed")
    endif()
    string(REGEX MATCHALL "[^\n]*(hostcuda::|hostrows::|workteam::|testsupport::| cuda[A-Z][A-Za-z]*\\()[^\n]*"
        leaked "${symbols}")
    if(leaked)
        string(REPLACE ";" "\n" leaked "${leaked}")
        message(FATAL_ERROR "${library} exports test controls or runtime calls:\n${leaked}")
    endif()
endforeach()

file(GLOB_RECURSE target_files ${PREFIX}/*/TavoStitchingCoreTargets*.cmake)
foreach(target_file IN LISTS target_files)
    file(STRINGS ${target_file} definitions REGEX "INTERFACE_COMPILE_DEFINITIONS.*TAVO_DEVICE")
    if(definitions)
        message(FATAL_ERROR "${target_file} passes a backend definition on: ${definitions}")
    endif()
endforeach()

# A fresh consumer build each run; PREFIX is the only place it may look.
set(consumer_build ${PREFIX}-consumer)
file(REMOVE_RECURSE ${consumer_build})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${consumer_build} -G ${GENERATOR}
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${PREFIX}
        "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${consumer_build}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
endif()
if(NOT result EQUAL 0)
    message(FATAL_ERROR "a program linking TavoStitchingRegistration alone does not build against ${PREFIX}:\n${output}")
endif()
# Only the runtime paths that the program and the libraries carry count.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${consumer_build}/registrationconsumer
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "a program linking TavoStitchingRegistration alone does not run from ${PREFIX}:\n${output}")
endif()
message(STATUS "${libraries}: no test control exported, no backend definition passed on; "
    "a registration-only program builds and runs from ${PREFIX}")
