# Installs the build at BUILD_DIR into PREFIX and checks what a user gets:
# the shared library exports no test control and no call of the host
# backend's stand-in runtime, and the package's targets pass no TAVO_DEVICE_*
# definition on. Run as: cmake -DBUILD_DIR=... -DPREFIX=... -DNM=nm -P <this file>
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
message(STATUS "${libraries}: no test control exported, no backend definition passed on")
