# Makes the command-line host's bash completion or man page from the built program itself, so
# neither can drift from its command line. Run as a script:
#   cmake -DPROGRAM=path/to/gyrovane -DOUTPUT=file -DWHAT=completion -P ToolDocs.cmake
#   cmake -DPROGRAM=... -DOUTPUT=gyrovane.1 -DWHAT=man -DHELP2MAN=/usr/bin/help2man -P ...
# The man page is help2man's reading of `gyrovane --help` and `--version`, followed by a
# COMMANDS section holding every command's own help page.

function(run_or_fail out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(WHAT STREQUAL "completion")
  run_or_fail(script "${PROGRAM}" --bash-completion)
  file(WRITE "${OUTPUT}" "${script}")
  return()
endif()

if(NOT WHAT STREQUAL "man")
  message(FATAL_ERROR "WHAT must be completion or man")
endif()

# The commands, as the top-level help lists them ("  name    what it does").
run_or_fail(top "${PROGRAM}" --help)
string(REGEX MATCH "\nCommands:\n(.*)" commands_part "${top}")
string(REGEX REPLACE "\n\n.*" "" commands_part "${CMAKE_MATCH_1}")
# Each name begins a line; a "^" would also match where the previous match ended, which takes
# the description after a name padded with exactly three spaces for another name.
string(REGEX MATCHALL "\n  [a-z]+ " names "\n${commands_part}")

set(include "[COMMANDS]\n")
foreach(entry IN LISTS names)
  string(STRIP "${entry}" name)
  run_or_fail(page "${PROGRAM}" help ${name})
  # roff: a backslash is written \e, and a line may not begin with a control character.
  string(REPLACE "\\" "\\e" page "${page}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" page "${page}")
  string(APPEND include ".SS ${name}\n.nf\n${page}.fi\n")
endforeach()
get_filename_component(dir "${OUTPUT}" DIRECTORY)
set(include_file "${dir}/gyrovane-commands.h2m")
file(WRITE "${include_file}" "${include}")

run_or_fail(ignored "${HELP2MAN}" --no-info --section=1
  "--name=read the six-axis inertial sensor from the command line"
  "--include=${include_file}" "--output=${OUTPUT}" "${PROGRAM}")

# help2man fills the examples into one paragraph; each is a command line of its own.
file(READ "${OUTPUT}" man)
string(REGEX MATCH "\n[.]SH EXAMPLES\n[.]IP\n([^.\n][^\n]*\n)+" examples "${man}")
if(examples)
  string(REPLACE ".SH EXAMPLES\n.IP\n" ".SH EXAMPLES\n.nf\n" kept "${examples}")
  string(REPLACE "${examples}" "${kept}.fi\n" man "${man}")
  file(WRITE "${OUTPUT}" "${man}")
endif()
