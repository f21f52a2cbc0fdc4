# cmake -DVEXA=path/to/vexa -DVERSION=x.y.z -DOUTPUT=vexa.1 -P manpage.cmake
# Writes the manual page from the binary's own help: the usage text as the synopsis, then one
# subsection per command with what `vexa help <command>` prints. Only CMake runs here, so a
# machine with the build tools alone can make the page.

function(vexa_help out_var)
  execute_process(COMMAND ${VEXA} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "manpage: `vexa ${ARGN}` failed (${rc}): ${err}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Help text as a no-fill roff block: backslashes and dashes escaped, and a line that would
# start with a control character guarded by \&.
function(vexa_roff_block out_var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out_var} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

vexa_help(usage --help)
vexa_roff_block(synopsis "${usage}")

# The commands are the usage text's lines "  vexa WORD ...", in its order.
string(REGEX MATCHALL "\n  vexa [a-z][a-z-]*" command_lines "\n${usage}")
set(commands "")
foreach(line IN LISTS command_lines)
  string(REGEX REPLACE "^\n  vexa " "" name "${line}")
  list(APPEND commands ${name})
endforeach()
list(REMOVE_DUPLICATES commands)
if(NOT commands)
  message(FATAL_ERROR "manpage: no command found in `vexa --help`")
endif()

set(sections "")
foreach(name IN LISTS commands)
  vexa_help(help help ${name})
  vexa_roff_block(block "${help}")
  string(APPEND sections ".SS vexa ${name}\n${block}")
endforeach()

file(WRITE ${OUTPUT} ".TH VEXA 1 \"\" \"vexa ${VERSION}\" \"User Commands\"
.SH NAME
vexa \\- worker client of the Ventrel coordination server for AI coding agents
.SH SYNOPSIS
${synopsis}.SH DESCRIPTION
vexa takes tasks from the server's queue, runs each one in its own git worktree with a local AI
engine, lets the agent touch files only through sandboxed role kernels, then commits, pushes,
opens a pull request and reports back. The same binary is the operator's command\\-line tool for
the server.
.PP
Run \\fBvexa doctor\\fR to check what worker mode needs on this machine.
.SH COMMANDS
${sections}.SH FILES
.TP
.I ~/.vntrl/config.json
The server, the API key and the Gitea settings saved by \\fBvexa setup\\fR.
.SH SEE ALSO
.BR git (1),
.BR rg (1)
")
