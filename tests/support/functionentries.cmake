# Read by CTest before it runs anything: one entry per test function of a QtTest
# binary, as the binary itself lists them (-functions), so a function added to
# it has its entry with no change elsewhere. Set before including this:
#   entry_binary   the test binary
#   entry_prefix   the entries are named <prefix>.<function>
#   entry_labels   their LABELS
#   entry_timeout  their TIMEOUT, each
#   entry_cmake    the cmake program, to run the binary with its environment
execute_process(
  COMMAND "${entry_cmake}" -E env QT_QPA_PLATFORM=offscreen "${entry_binary}" -functions
  OUTPUT_VARIABLE listed
  ERROR_QUIET
  RESULT_VARIABLE status
  TIMEOUT 60)

set(entry_functions "")
if(status EQUAL 0)
  string(REPLACE "\n" ";" listed_lines "${listed}")
  foreach(line IN LISTS listed_lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
      list(APPEND entry_functions "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

if(entry_functions)
  foreach(function IN LISTS entry_functions)
    add_test("${entry_prefix}.${function}" "${entry_binary}" "${function}")
    set_tests_properties("${entry_prefix}.${function}" PROPERTIES
      LABELS "${entry_labels}" TIMEOUT "${entry_timeout}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endforeach()
else()
  # Not built, or it would not say: the whole binary in one entry, which then
  # runs every function or fails for all of them.
  add_test("${entry_prefix}" "${entry_binary}")
  set_tests_properties("${entry_prefix}" PROPERTIES
    LABELS "${entry_labels}" TIMEOUT "${entry_timeout}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
