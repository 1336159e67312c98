# Runs one libFuzzer target for a fixed time and fails on any finding.
#   cmake -DFUZZER=<binary> -DSECONDS=<n> -DCORPUS=<dir> -DREGRESSIONS=<dir>
#         -DWORK=<scratch dir> [-DDICT=<file>] -P run_fuzzer.cmake
# The fuzzer writes what it finds into the first folder it is given, so it gets
# a fresh copy of the stored corpus in WORK and the regressions as they are.
# A failing input is left in WORK/artifacts.
foreach(variable FUZZER SECONDS CORPUS REGRESSIONS WORK)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "run_fuzzer.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/artifacts")
file(COPY "${CORPUS}/" DESTINATION "${WORK}/corpus")

set(dictionary)
if(DEFINED DICT AND EXISTS "${DICT}")
  set(dictionary "-dict=${DICT}")
endif()

execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -print_final_stats=1 "-artifact_prefix=${WORK}/artifacts/"
          ${dictionary} "${WORK}/corpus" "${REGRESSIONS}"
  RESULT_VARIABLE status)
file(GLOB findings "${WORK}/artifacts/*")
if(NOT status EQUAL 0 OR findings)
  message(FATAL_ERROR "${FUZZER} found a failing input (status ${status}): ${findings}")
endif()
