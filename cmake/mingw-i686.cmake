# Cross build for 32-bit Windows with Debian's mingw-w64 toolchain.
#
# The posix thread model: std::thread and std::mutex need it with GCC 12.
# Its runtime (winpthread), libgcc and libstdc++ are linked statically, so
# the DLLs need nothing from the toolchain beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QELT_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${QELT_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QELT_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QELT_MINGW_TRIPLE}-windres REQUIRED)
find_program(QELT_MINGW_OBJDUMP NAMES ${QELT_MINGW_TRIPLE}-objdump REQUIRED)
find_program(QELT_MINGW_DLLTOOL NAMES ${QELT_MINGW_TRIPLE}-dlltool REQUIRED)
# The import libraries for Microsoft's linker.
find_program(QELT_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${QELT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static makes the linker take the archives of winpthread and the C++
# runtime; the system DLLs still come in through their import libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
