# cmake -DPROGRAM=<daxo-updater> -DOUT=<page> -DVERSION=<v> -DRULE=<name> -DRULES_DIR=<dir> -P ManPage.cmake
# cmake -DPROGRAM=<program> -DOUT=<page> -DVERSION=<v> -DNAME=<name> -DSUMMARY=<text> -P ManPage.cmake
# Writes the man page from the program's own help texts, so the two never differ:
# daxo-updater's with a section per command and the udev rule, another
# program's (NAME) from its one help text.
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
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_of(overview)
if(NAME)
  string(TOUPPER "${NAME}" title)
  set(page ".TH ${title} 1 \"\" \"daxo-updater ${VERSION}\" \"User Commands\"\n")
  string(REPLACE "-" "\\-" name "${NAME}")
  string(APPEND page ".SH NAME\n${name} \\- ${SUMMARY}\n.SH SYNOPSIS\n.nf\n${overview}.fi\n")
  file(WRITE "${OUT}.tmp" "${page}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()
set(page ".TH DAXO-UPDATER 1 \"\" \"daxo-updater ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\ndaxo-updater \\- firmware updater for the Tavrin\n")
string(APPEND page ".SH SYNOPSIS\n.nf\n${overview}.fi\n")
foreach(command list verify stamp update)
  help_of(help ${command})
  string(TOUPPER "${command}" title)
  string(APPEND page ".SH ${title}\n.nf\n${help}.fi\n")
endforeach()
string(APPEND page ".SH FILES\n.TP\n${RULES_DIR}/${RULE}\n"
  "The udev rule that lets the logged-in user open the device without root. udev reads it from\n"
  "/usr/lib/udev/rules.d or /etc/udev/rules.d; plug the device in again after installing it.\n")
file(WRITE "${OUT}.tmp" "${page}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
