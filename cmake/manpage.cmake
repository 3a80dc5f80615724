# Writes a man page from its template and the program's own help texts, so that the page names
# exactly the commands and options that --help names: the template's %%HELP%% becomes the output
# of `PROGRAM --help`; with -DCOMMANDS=ON (dwo_fota_pack), %%COMMANDS%% one section per command
# with the output of `PROGRAM help COMMAND`.
#
#   cmake -DPROGRAM=... -DTEMPLATE=... -DOUT=... [-DCOMMANDS=ON] [-DEMULATOR=...] -P cmake/manpage.cmake
#
# EMULATOR (a cross build's CMAKE_CROSSCOMPILING_EMULATOR, a list) runs PROGRAM when set.
cmake_minimum_required(VERSION 3.20)

# Text as a roff no-fill block: backslashes escaped, a line that starts with "." or "'" guarded.
function(roff_block text out_var)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out_var} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${EMULATOR} ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
endif()
roff_block("${help}" help_roff)

set(commands_roff "")
if(NOT COMMANDS)
  set(help "")
endif()
string(REGEX MATCHALL "\n  [a-z][a-z-]* " lines "${help}")
foreach(line ${lines})
  string(STRIP "${line}" name)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} help ${name} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND text MATCHES "^usage: ")
    roff_block("${text}" block)
    string(APPEND commands_roff ".SS ${name}\n${block}")
  endif()
endforeach()

file(READ ${TEMPLATE} page)
string(REPLACE "%%HELP%%" "${help_roff}" page "${page}")
string(REPLACE "%%COMMANDS%%" "${commands_roff}" page "${page}")
file(WRITE ${OUT} "${page}")
