# Run by CTest as it starts (see velko_gtest_entries): adds the entries of one test program, listed from
# the program itself, so that a new case needs no new configure.
#   program, target, workdir, case_suites, group_runner: set by the includer.
if(NOT EXISTS "${program}")
  add_test("${target}_NOT_BUILT" "${target}_NOT_BUILT")
  return()
endif()
execute_process(COMMAND "${program}" --gtest_list_tests WORKING_DIRECTORY "${workdir}" TIMEOUT 60
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  # An entry that fails, so that the run says which program could not list its cases.
  add_test("${target}_LISTING" "${program}" --gtest_list_tests)
  return()
endif()
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(added "")
foreach(line IN LISTS lines)
  # "Suite." (a table's: "Prefix/Suite.", perhaps with "  # TypeParam = ..."), then "  Case" lines.
  if(line MATCHES "^([^ ]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "/.*" "" base "${suite}")
    string(REGEX REPLACE "^[^/]*/" "" last "${suite}")
    # (CTest reads this without the policies that allow IN_LIST.)
    list(FIND case_suites "${last}" at_last)
    list(FIND case_suites "${base}" at_base)
    list(FIND added "${suite}" at_added)
    set(per_case FALSE)
    if(at_last GREATER -1 OR at_base GREATER -1)
      set(per_case TRUE)
    endif()
    if(NOT per_case AND NOT last MATCHES "^DISABLED_" AND at_added EQUAL -1)
      list(APPEND added "${suite}")
      add_test("${suite}.*" "${group_runner}" "${program}" "--gtest_filter=${suite}.*")
      # Skipped when every case it ran skipped (the runner's 77), as a case's entry is.
      set_tests_properties("${suite}.*" PROPERTIES WORKING_DIRECTORY "${workdir}" TIMEOUT 600
                           SKIP_RETURN_CODE 77)
    endif()
  elseif(line MATCHES "^  ([^ ]+)" AND per_case)
    set(name "${suite}.${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      add_test("${name}" "${program}" "--gtest_filter=${name}")
      # Long, so started before the short ones when there are no times yet to order the entries by.
      set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${workdir}" TIMEOUT 300 COST 50
                           SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==])
    endif()
  endif()
endforeach()
