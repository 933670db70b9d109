# cmake -DPROGRAM=<daxo-updater> -DOUT=<page> -DVERSION=<v> -DRULE=<name> -DRULES_DIR=<dir> -P ManPage.cmake
# cmake -DPROGRAM=<program> -DOUT=<page> -DVERSION=<v> -DNAME=<name> -DSUMMARY=<text> -P ManPage.cmake
cmake_policy(SET CMP0057 NEW)
# Writes the man page from the program's own help texts, so the two never differ:
# daxo-updater's with its commands and their options, another program's (NAME)
# from its one help text. The date is SOURCE_DATE_EPOCH's when it is set.
function(help_of out)
  execute_process(COMMAND "${PROGRAM}" ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed: ${rc}")
  endif()
  # roff: a backslash is written \e; a line may not begin with . or '.
  string(REPLACE "\\" "\\e" text "${text}")
  # and a minus sign (for options to copy) \-, not a hyphen.
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  # CMake's lists would split at a semicolon and hold brackets together.
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(write_page page)
  string(REPLACE "<semicolon>" ";" page "${page}")
  string(REPLACE "<open>" "[" page "${page}")
  string(REPLACE "<close>" "]" page "${page}")
  file(WRITE "${OUT}.tmp" "${page}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
endfunction()

string(TIMESTAMP date "%Y-%m-%d" UTC)
help_of(overview)
if(NAME)
  string(TOUPPER "${NAME}" title)
  set(page ".TH ${title} 1 ${date} \"daxo-updater ${VERSION}\" \"User Commands\"\n")
  string(REPLACE "-" "\\-" name "${NAME}")
  string(APPEND page ".SH NAME\n${name} \\- ${SUMMARY}\n.SH SYNOPSIS\n.nf\n${overview}.fi\n")
  write_page("${page}")
  return()
endif()

# The commands in the order the overview names them; each help: usage and what
# it does, then its options (lines from the first that begins with "  --").
string(REGEX MATCHALL "\n  ([a-z]+) [^\n]*" listed "${overview}")
set(commands "")
foreach(line IN LISTS listed)
  string(REGEX REPLACE "^\n  ([a-z]+) .*" "\\1" command "${line}")
  list(APPEND commands "${command}")
endforeach()

set(described "")
foreach(command IN LISTS commands)
  help_of(help ${command})
  string(FIND "${help}" "\n  \\-\\-" at)
  string(SUBSTRING "${help}" 0 ${at} about)
  string(STRIP "${about}" about)
  string(APPEND described ".SS ${command}\n.nf\n${about}\n.fi\n")
endforeach()

# The options of every command, update's (the most) first so that they line up.
# Each help's own words are kept: the page holds every line of every help.
set(general "")
set(simulator "")
set(seen "")
list(REMOVE_ITEM commands update)
foreach(command update ${commands})
  help_of(help ${command})
  string(FIND "${help}" "\n  \\-\\-" at)
  string(SUBSTRING "${help}" ${at} -1 options)
  # Each option once, with the lines that go on with it; the simulator's apart.
  string(REGEX MATCHALL "\n  \\\\-\\\\-[a-z\\\\-]+[^\n]*(\n      [^\n]*)*" entries "${options}")
  foreach(entry IN LISTS entries)
    # An option that two commands tell alike is listed once; told otherwise, each time.
    string(REGEX REPLACE "^\n  (\\\\-\\\\-[a-z\\\\-]+).*" "\\1" name "${entry}")
    string(REGEX REPLACE "  +" " " told "${entry}")
    if(told IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${told}")
    if(name MATCHES "^\\\\-\\\\-sim")
      string(APPEND simulator "${entry}")
    else()
      string(APPEND general "${entry}")
    endif()
  endforeach()
endforeach()

set(page ".TH DAXO\\-UPDATER 1 ${date} \"daxo-updater ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\ndaxo\\-updater \\- firmware updater for the Tavrin\n")
string(APPEND page ".SH SYNOPSIS\n.nf\n${overview}.fi\n")
string(APPEND page ".SH DESCRIPTION\n"
  "daxo\\-updater checks a firmware image against its UpdaterInfo configuration\n"
  "and writes it into a Tavrin in upgrade mode over USB HID,\n"
  "with the status lines of the desktop program.\n"
  "It updates one device, every device at once (\\-\\-all),\n"
  "or each device as it is connected (\\-\\-station);\n"
  "\\-\\-simulate puts virtual devices in their place.\n"
  ".PP\n"
  "Ctrl\\-C, SIGTERM and SIGHUP never cut a run short: the runs under way end first.\n"
  "A second one ends the program at once and names each device left half written.\n")
string(APPEND page ".SH COMMANDS\n${described}")
string(APPEND page ".SH OPTIONS\n.nf${general}\n.fi\n.SS Simulator options\n"
  "With \\-\\-simulate, virtual devices take the place of real ones.\n.nf${simulator}\n.fi\n")
string(APPEND page ".SH EXIT STATUS\n"
  ".TP\n0\nThe command did what it was asked:\nan image verified, an update complete on every device.\n"
  ".TP\n1\nA failure: an image refused, no device, a run that did not complete.\n"
  ".TP\n2\nThe configuration cannot be read,\nseveral devices match and none was chosen, or a usage error.\n"
  ".TP\n130\nA second signal ended the program while a run wrote a device.\n")
string(APPEND page ".SH ENVIRONMENT\n"
  ".TP\nTERM\nWhen it is dumb, the progress is a line per tenth of the way\ninstead of a bar drawn in place.\n"
  ".TP\nDBUS_SYSTEM_BUS_ADDRESS\nThe system bus on which logind holds off sleep and shutdown\nwhile a run writes.\n"
  ".TP\nDAXO_UDEV_RULES_DIRS\nThe folders, separated by colons, in which the udev rule is looked for\n"
  "to tell a user who may not open a device what mends it\n(default /etc/udev/rules.d:/usr/lib/udev/rules.d).\n")
string(APPEND page ".SH FILES\n.TP\n${RULES_DIR}/${RULE}\n"
  "The udev rule that lets the logged-in user open the device without root.\n"
  "udev reads it from /usr/lib/udev/rules.d or /etc/udev/rules.d;\n"
  "plug the device in again after installing it.\n"
  ".TP\nIMAGE.minisig\nThe signature of IMAGE, read when the configuration names trusted keys.\n")
string(APPEND page ".SH EXAMPLES\n"
  "Check an image, then write it into the one Tavrin connected:\n.PP\n.nf\n"
  "daxo\\-updater verify firmware.bin\ndaxo\\-updater update firmware.bin\n.fi\n.PP\n"
  "Update every Tavrin of a production line as it is plugged in, with a log:\n.PP\n.nf\n"
  "daxo\\-updater update \\-\\-station \\-\\-log line.log firmware.bin\n.fi\n.PP\n"
  "Try it on a virtual device:\n.PP\n.nf\n"
  "daxo\\-updater update \\-\\-simulate \\-\\-sim\\-version 1.0 \\-\\-sim\\-latency 1 firmware.bin\n.fi\n")
string(APPEND page ".SH SEE ALSO\n.BR virtual\\-tavrin (1),\n.BR minisign (1),\n.BR udev (7)\n")
write_page("${page}")
