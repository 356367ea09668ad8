# Included by ctest before it runs (see plx_discover_tests): lists the tests
# of one gtest program and registers one ctest entry per test suite. The list
# is kept next to the program and made again only when the program or this
# script changed.
# Expects plx_suites_program, plx_suites_dir, plx_suites_list and
# plx_suites_properties (set_tests_properties arguments).

function(plx_register_suites program dir list properties)
  if(NOT EXISTS "${program}")
    # As gtest_discover_tests: an entry that fails, naming the program.
    get_filename_component(name "${program}" NAME)
    add_test("${name}_NOT_BUILT" "${name}_NOT_BUILT")
    return()
  endif()
  if(NOT EXISTS "${list}" OR "${program}" IS_NEWER_THAN "${list}"
     OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${list}")
    execute_process(COMMAND "${program}" --gtest_list_tests WORKING_DIRECTORY "${dir}"
                    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${program} --gtest_list_tests failed (${status}):\n${output}${errors}")
    endif()
    # Parameters in the comments may hold brackets and semicolons, which a
    # CMake list does not split well.
    string(REGEX REPLACE "[][;]" "_" output "${output}")
    string(REPLACE "\n" ";" output "${output}")
    set(suites "")
    set(suite "")
    foreach(line IN LISTS output)
      if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
        set(suite "${CMAKE_MATCH_1}")
      elseif(suite AND line MATCHES "^  ([^ ]+)")
        # A suite runs when one of its tests is enabled.
        if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
          list(APPEND suites "${suite}")
        endif()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES suites)
    file(WRITE "${list}" "set(suites [==[${suites}]==])\n")
  endif()
  include("${list}")
  # A suite name that another program took already gets the program's name.
  get_filename_component(name "${program}" NAME)
  get_property(taken GLOBAL PROPERTY plx_suite_names)
  foreach(suite IN LISTS suites)
    set(test "${suite}")
    list(FIND taken "${test}" at)
    if(at GREATER -1)
      set(test "${name}:${suite}")
    endif()
    list(APPEND taken "${test}")
    add_test("${test}" "${program}" "--gtest_filter=${suite}.*")
    set_tests_properties("${test}" PROPERTIES WORKING_DIRECTORY "${dir}" SKIP_RETURN_CODE 77 ${properties})
  endforeach()
  set_property(GLOBAL PROPERTY plx_suite_names "${taken}")
endfunction()

plx_register_suites("${plx_suites_program}" "${plx_suites_dir}" "${plx_suites_list}" "${plx_suites_properties}")
