# The DOS programs of a cross build, whose compiler makes no 16-bit code: KELVANE.COM and the tests'
# DOS programs come from a build of their own by the build machine's compiler, the one that a build
# on the host uses, so that the image is byte for byte that build's. kelvane_dos_program, which the
# DOS tests call, takes its program from there.
include(ExternalProject)
set(KELVANE_DOS_HOST_BUILD ${PROJECT_BINARY_DIR}/dos-host)
set(programs src/platform/dos/KELVANE.COM)
set(targets kelvane_com)
if(KELVANE_TESTS)
  list(APPEND programs tests/dos/PCSTATE.COM tests/dos/PARENT.COM tests/dos/IRQREGS.COM)
  list(APPEND targets pcstate_com parent_com irqregs_com)
endif()
list(TRANSFORM programs PREPEND ${KELVANE_DOS_HOST_BUILD}/)
list(TRANSFORM programs APPEND .map OUTPUT_VARIABLE maps)
ExternalProject_Add(kelvane_dos_host
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${KELVANE_DOS_HOST_BUILD}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DKELVANE_TESTS=${KELVANE_TESTS}
  # A make of its own, not a part of the calling make's jobs.
  BUILD_COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${targets}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${programs} ${maps}
  INSTALL_COMMAND "")
set(KELVANE_COM ${KELVANE_DOS_HOST_BUILD}/src/platform/dos/KELVANE.COM)
message(STATUS "KELVANE.COM and the DOS tests' programs come from the build machine's compiler, in ${KELVANE_DOS_HOST_BUILD}")
# The objdump that reads the image's x86 code, which the cross binutils do not.
find_program(KELVANE_HOST_OBJDUMP objdump REQUIRED)
set(KELVANE_DOS_OBJDUMP ${KELVANE_HOST_OBJDUMP})

# The program output of the DOS tests' folder, with its map, copied from the host build's folder of
# the same name; the sources are those that the host build compiles.
function(kelvane_dos_program target output)
  file(RELATIVE_PATH folder ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  set(built ${KELVANE_DOS_HOST_BUILD}/${folder}/${output})
  add_custom_command(OUTPUT ${output} ${output}.map
                     COMMAND ${CMAKE_COMMAND} -E copy ${built} ${built}.map ${CMAKE_CURRENT_BINARY_DIR}
                     DEPENDS ${built} kelvane_dos_host
                     COMMENT "Taking the DOS program ${output} from the host build")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
