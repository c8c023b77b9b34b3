# Cross build for OpenWrt's MIPS boards of the 24Kc class: 32-bit big-endian MIPS, o32,
# soft float (no FPU), static against musl. Debian's cross compiler with the C library of
# scripts/openwrt-sysroot (musl, libgcc's soft-fp routines, libc_compat): the programs need
# no loader and no library of the board's own. STATION_OPENWRT_SYSROOT names another sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

if(DEFINED ENV{STATION_OPENWRT_SYSROOT})
  set(sysroot $ENV{STATION_OPENWRT_SYSROOT})
else()
  get_filename_component(sysroot ${CMAKE_CURRENT_LIST_DIR}/../build/openwrt-sysroot ABSOLUTE)
endif()
if(NOT EXISTS ${sysroot}/lib/libc.a)
  message(FATAL_ERROR "No musl sysroot in ${sysroot}: run scripts/openwrt-sysroot first")
endif()
execute_process(COMMAND mips-linux-gnu-gcc -dumpversion OUTPUT_VARIABLE gcc_version
  OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND mips-linux-gnu-gcc -print-file-name=include OUTPUT_VARIABLE gcc_include
  OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND mips-linux-gnu-gcc -print-libgcc-file-name OUTPUT_VARIABLE libgcc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(gcc_lib ${libgcc} DIRECTORY)
set(cxx_include /usr/mips-linux-gnu/include/c++/${gcc_version})

# Only musl's headers and the compiler's own: glibc's, in the cross compiler's default path,
# stay out. libstdc++'s headers were configured for glibc: its two names for musl's terms.
set(c_flags "-msoft-float -ffunction-sections -fdata-sections -nostdinc -isystem ${gcc_include} -isystem ${sysroot}/include")
set(CMAKE_C_FLAGS_INIT "${c_flags}")
set(CMAKE_CXX_FLAGS_INIT "-msoft-float -ffunction-sections -fdata-sections -nostdinc -isystem ${cxx_include} -isystem ${cxx_include}/mips-linux-gnu -isystem ${cxx_include}/backward -isystem ${gcc_include} -isystem ${sysroot}/include -D'__GLIBC_PREREQ(a,b)=0' -D__locale_t=locale_t")

# Linked by hand: musl's start files, the program, then every library in one group: the
# soft-float routines and the sysroot's libgcc, which lacks libgcc's hard-float copies of
# them. The linker's notes that libstdc++ and libgcc_eh were built for hard float are
# silenced: what the programs use of them does no floating point (the package's test runs
# them on a CPU without an FPU).
set(start_files "${sysroot}/lib/crt1.o ${sysroot}/lib/crti.o ${gcc_lib}/crtbeginT.o")
set(end_files "-Wl,--start-group ${gcc_lib}/libstdc++.a ${sysroot}/lib/libsoftfp.a ${sysroot}/lib/libc_compat.a ${sysroot}/lib/libc.a ${sysroot}/lib/libgcc.a ${gcc_lib}/libgcc_eh.a -Wl,--end-group ${gcc_lib}/crtend.o ${sysroot}/lib/crtn.o")
set(link_flags "-static -msoft-float -nostdlib -L${sysroot}/lib -Wl,--gc-sections -Wl,--no-warn-mismatch")
foreach(language C CXX)
  set(CMAKE_${language}_LINK_EXECUTABLE
    "<CMAKE_${language}_COMPILER> <FLAGS> <CMAKE_${language}_LINK_FLAGS> ${link_flags} <LINK_FLAGS> ${start_files} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${end_files}")
endforeach()

set(CMAKE_FIND_ROOT_PATH ${sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A CPU without an FPU: a hard-float instruction left in a program stops it here.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips -cpu 24Kc)
