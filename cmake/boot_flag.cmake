# The boot-flag call (include/platform/boot_flag.h): parsed and checked here, passed to the
# agent's library as compile definitions on `target`.
#
#   DWO_FOTA_BOOT_FLAG_CALL  syscall:NUMBER (default syscall:385), none, or command:/ABSOLUTE/PATH
#   DWO_FOTA_BOOT_FLAG_FORCE_SYSCALL  ON: a device build calls NUMBER even though the target's
#                            kernel headers give it to another call (a vendor kernel whose call
#                            the build's headers do not know)
set(DWO_FOTA_BOOT_FLAG_CALL "syscall:385" CACHE STRING
    "Boot-flag platform call: syscall:NUMBER, none, or command:/absolute/path")
option(DWO_FOTA_BOOT_FLAG_FORCE_SYSCALL
       "Call the boot-flag system call number even where the target's kernel headers name another call" OFF)

function(dwo_boot_flag_configure target)
  set(call "${DWO_FOTA_BOOT_FLAG_CALL}")
  if(call MATCHES "^syscall:([0-9]+)$")
    set(number "${CMAKE_MATCH_1}")
    target_compile_definitions(${target} PRIVATE DWO_FOTA_BOOT_FLAG_KIND=1
                               DWO_FOTA_BOOT_FLAG_SYSCALL=${number})
    if(DWO_FOTA_DEVICE)
      dwo_boot_flag_check_number(${number})
    endif()
  elseif(call STREQUAL "none")
    target_compile_definitions(${target} PRIVATE DWO_FOTA_BOOT_FLAG_KIND=0)
  elseif(call MATCHES "^command:(/[^\"\\\\]+)$")
    target_compile_definitions(${target} PRIVATE DWO_FOTA_BOOT_FLAG_KIND=2
                               "DWO_FOTA_BOOT_FLAG_COMMAND=\"${CMAKE_MATCH_1}\"")
  else()
    message(FATAL_ERROR "DWO_FOTA_BOOT_FLAG_CALL=\"${call}\": expected syscall:NUMBER, none, or "
                        "command:/absolute/path (no quotes or backslashes)")
  endif()
  message(STATUS "Boot-flag call: ${call}")
endfunction()

# Refuses a system call number that the target's kernel headers (through <sys/syscall.h> of the
# target compiler) give to another call, unless DWO_FOTA_BOOT_FLAG_FORCE_SYSCALL is set: on a
# mainline 32-bit ARM kernel 385 is memfd_create, and the agent's code would go in as its name.
function(dwo_boot_flag_check_number number)
  set(dir "${CMAKE_BINARY_DIR}/boot_flag_check")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/names.c" "#include <sys/syscall.h>\n")
  set(sysroot)
  if(CMAKE_SYSROOT)
    set(sysroot "--sysroot=${CMAKE_SYSROOT}")
  endif()
  separate_arguments(cflags UNIX_COMMAND "${CMAKE_C_FLAGS}")
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${cflags} ${sysroot} -dM -E "${dir}/names.c"
                  OUTPUT_VARIABLE macros RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Boot-flag call: cannot read the target's system call numbers: ${err}")
  endif()
  string(REGEX MATCHALL "#define __(NR|ARM_NR)_[A-Za-z0-9_]+ " defs "${macros}")
  # Each call's number compared by the preprocessor, which evaluates forms such as
  # (__NR_SYSCALL_BASE + 385).
  set(probe "#include <sys/syscall.h>\n")
  set(count 0)
  foreach(def IN LISTS defs)
    string(REGEX REPLACE "^#define (__[A-Z_]*NR_[A-Za-z0-9_]+) $" "\\1" name "${def}")
    if(name MATCHES "^__(NR|ARM_NR)_(SYSCALL_BASE|OABI_SYSCALL_BASE|BASE|syscalls|SYSCALL_MASK)$")
      continue()
    endif()
    string(REGEX REPLACE "^__(NR|ARM_NR)_" "" call "${name}")
    string(APPEND probe "#if (${name}) == ${number}\nDWO_CLASH ${call}\n#endif\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "Boot-flag call: the target's <sys/syscall.h> names no system calls")
  endif()
  file(WRITE "${dir}/probe.c" "${probe}")
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${cflags} ${sysroot} -E -P "${dir}/probe.c"
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Boot-flag call: cannot compare the system call numbers: ${err}")
  endif()
  string(REGEX MATCHALL "DWO_CLASH [A-Za-z0-9_]+" clashes "${out}")
  list(TRANSFORM clashes REPLACE "^DWO_CLASH " "")
  list(REMOVE_DUPLICATES clashes)
  if(NOT clashes)
    return()
  endif()
  list(JOIN clashes ", " names)
  if(DWO_FOTA_BOOT_FLAG_FORCE_SYSCALL)
    message(WARNING "Boot-flag call: system call ${number} is ${names} in the target's kernel "
                    "headers; called anyway (DWO_FOTA_BOOT_FLAG_FORCE_SYSCALL=ON)")
  else()
    message(FATAL_ERROR "Boot-flag call: system call ${number} is ${names} in the target's kernel "
                        "headers, not the boot-flag call. Choose the call with "
                        "-DDWO_FOTA_BOOT_FLAG_CALL=syscall:NUMBER, none or command:/path, or, for a "
                        "device kernel whose own call has this number, say so with "
                        "-DDWO_FOTA_BOOT_FLAG_FORCE_SYSCALL=ON (see docs/integrator.md)")
  endif()
endfunction()
