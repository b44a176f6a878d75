# Run by CTest as it starts (see velko_gtest_entries): adds the entries of one test program, listed from
# the program itself, so that a new case needs no new configure.
#   program, target, workdir, case_suites, runner, skip_code: set by the includer.
# Every entry runs its cases through the runner (scripts/gtest-suite), which passes only when each case
# it lists ran and passed or skipped as expected here, and exits skip_code when all of them skipped: the
# program's own status never decides more than pass or fail.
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
set(per_case FALSE)
set(others FALSE)
set(excluded "")
set(entries 0)
foreach(line IN LISTS lines)
  # "Suite." (a table's: "Prefix/Suite.", perhaps with "  # TypeParam = ..."), then "  Case" lines.
  if(line MATCHES "^([^ ]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "/.*" "" base "${suite}")
    string(REGEX REPLACE "^[^/]*/" "" last "${suite}")
    # (CTest reads this without the policies that allow IN_LIST.)
    list(FIND case_suites "${last}" at_last)
    list(FIND case_suites "${base}" at_base)
    if(at_last GREATER -1 OR at_base GREATER -1)
      set(per_case TRUE)
      string(APPEND excluded ":${suite}.*")
    else()
      set(per_case FALSE)
      set(others TRUE)
    endif()
  elseif(line MATCHES "^  ([^ ]+)" AND per_case)
    set(name "${suite}.${CMAKE_MATCH_1}")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      add_test("${name}" "${runner}" "${program}" "--gtest_filter=${name}")
      # Long, so started before the short ones when there are no times yet to order the entries by.
      set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${workdir}" TIMEOUT ${case_timeout} COST 50
                           SKIP_RETURN_CODE ${skip_code})
      math(EXPR entries "${entries} + 1")
    endif()
  endif()
endforeach()
# A program that lists no case gets an entry too, which fails, rather than none that nobody misses.
if(others OR entries EQUAL 0)
  set(filter "*")
  if(excluded)
    string(SUBSTRING "${excluded}" 1 -1 excluded)
    set(filter "*-${excluded}")
  endif()
  add_test("${target}" "${runner}" "${program}" "--gtest_filter=${filter}")
  set_tests_properties("${target}" PROPERTIES WORKING_DIRECTORY "${workdir}" TIMEOUT 900 COST 20
                       SKIP_RETURN_CODE ${skip_code})
endif()
