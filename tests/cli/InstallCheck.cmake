# cmake -DBUILD=<tree> -DPREFIX=<scratch> -DRULES_DIR=<relative> -P InstallCheck.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

set(program "${PREFIX}/bin/daxo-updater")
set(page "${PREFIX}/share/man/man1/daxo-updater.1.gz")
set(rule "${PREFIX}/${RULES_DIR}/70-daxo-tavrin.rules")
foreach(f "${program}" "${page}" "${rule}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}\n${out}")
  endif()
endforeach()

# The rule: the shipped document's ids, for the hidraw node, to the logged-in user;
# to the group plugdev only where no seat manager runs.
file(STRINGS "${rule}" rules REGEX "^[^#]")
set(expected [[SUBSYSTEM=="hidraw", KERNELS=="0003:1209:0001.*", TAG+="uaccess"]]
  [[SUBSYSTEM=="hidraw", KERNELS=="0003:1209:0001.*", TEST!="/run/systemd/system", TEST!="/run/systemd/seats", GROUP="plugdev", MODE="0660"]])
if(NOT rules STREQUAL expected)
  message(FATAL_ERROR "the rule is\n${rules}\nnot\n${expected}")
endif()

# The man page holds every line of every help text of the installed program.
execute_process(COMMAND gzip -dc "${page}" OUTPUT_VARIABLE manual RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip -dc ${page}: ${rc}")
endif()
# Its sections, and the commands in the order --help names them.
string(REGEX MATCHALL "\n\\.S[HS] [^\n]*" sections "${manual}")
string(REPLACE "\n" "" sections "${sections}")
set(expected ".SH NAME;.SH SYNOPSIS;.SH DESCRIPTION;.SH COMMANDS;.SS verify;.SS stamp;.SS update;.SS list;"
  ".SH OPTIONS;.SS Simulator options;.SH EXIT STATUS;.SH ENVIRONMENT;.SH FILES;.SH EXAMPLES;.SH SEE ALSO")
string(REPLACE ";;" ";" expected "${expected}")
if(NOT sections STREQUAL expected)
  message(FATAL_ERROR "the man page's sections are\n${sections}\nnot\n${expected}")
endif()
# Semicolons would split the lines as CMake lists. An option's line is laid out
# as the page's list of options has it, which may differ by spaces.
string(REPLACE ";" "<semicolon>" manual "${manual}")
string(REGEX REPLACE "  +" " " manual "${manual}")
foreach(command "" list verify stamp update)
  execute_process(COMMAND "${program}" ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} ${command} --help: ${rc}")
  endif()
  string(REPLACE "\\" "\\e" help "${help}")
  string(REPLACE "-" "\\-" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(REPLACE ";" "<semicolon>" help "${help}")
  string(REGEX REPLACE "  +" " " help "${help}")
  string(REPLACE "\n" ";" lines "${help}")
  foreach(line IN LISTS lines)
    string(FIND "${manual}" "${line}\n" at)
    if(line AND at EQUAL -1)
      message(FATAL_ERROR "the man page lacks the ${command} help line:\n${line}")
    endif()
  endforeach()
endforeach()
if(NOT manual MATCHES "\n\\.SH FILES\n\\.TP\n[^\n]*/${RULES_DIR}/70-daxo-tavrin\\.rules\n")
  message(FATAL_ERROR "the man page does not name the udev rule")
endif()
