# Cross-compiles the daemon for Windows x86-64 with Debian's mingw-w64 (the
# posix thread model, for std::thread) against the static libraries that
# scripts/windows-deps builds.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DDROVEL_MINGW_PREFIX=<prefix>
#
# (scripts/windows-build does this.) Programs are linked statically (the C++
# runtime, winpthread and every library), so each .exe runs on its own.
# Tests run under Wine: CTest starts them through scripts/wine-exec with a
# Wine prefix of the build folder's own.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DROVEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DROVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DROVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DROVEL_MINGW_TRIPLE}-windres)

# The prefix travels through the environment too, because CMake reads this
# file again for every try_compile project, where cache entries are unset.
if(DROVEL_MINGW_PREFIX)
  set(ENV{DROVEL_MINGW_PREFIX} "${DROVEL_MINGW_PREFIX}")
elseif(DEFINED ENV{DROVEL_MINGW_PREFIX})
  set(DROVEL_MINGW_PREFIX "$ENV{DROVEL_MINGW_PREFIX}")
endif()
if(NOT DROVEL_MINGW_PREFIX)
  message(FATAL_ERROR "set DROVEL_MINGW_PREFIX to the prefix that scripts/windows-deps prints")
endif()
set(DROVEL_MINGW_PREFIX "${DROVEL_MINGW_PREFIX}" CACHE PATH "Static mingw-w64 libraries (scripts/windows-deps)")

# The Windows Qt (scripts/windows-deps --qt), when the app is built: Qt's
# CMake packages are found there, its build tools (moc, rcc, the QML
# compilers, lrelease) are the Linux Qt's of the same version.
if(DROVEL_MINGW_QT_PREFIX)
  set(ENV{DROVEL_MINGW_QT_PREFIX} "${DROVEL_MINGW_QT_PREFIX}")
elseif(DEFINED ENV{DROVEL_MINGW_QT_PREFIX})
  set(DROVEL_MINGW_QT_PREFIX "$ENV{DROVEL_MINGW_QT_PREFIX}")
endif()

set(CMAKE_FIND_ROOT_PATH "${DROVEL_MINGW_PREFIX}" /usr/${DROVEL_MINGW_TRIPLE})
if(DROVEL_MINGW_QT_PREFIX)
  set(DROVEL_MINGW_QT_PREFIX "${DROVEL_MINGW_QT_PREFIX}" CACHE PATH "Windows Qt (scripts/windows-deps --qt)")
  list(APPEND CMAKE_FIND_ROOT_PATH "${DROVEL_MINGW_QT_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${DROVEL_MINGW_QT_PREFIX}")
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the prefix's pkg-config files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${DROVEL_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Static everything: the libraries' archives over import libraries, and the
# compiler's own runtime. (The app alone links Qt's DLLs and, with them, the
# compiler's runtime DLLs: app/CMakeLists.txt.)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${DROVEL_MINGW_PREFIX}")
set(ZLIB_USE_STATIC_LIBS TRUE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows 10 API level; lean windows.h without min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# Tests and other programs run at build or test time go through Wine.
get_filename_component(_drovel_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_drovel_root}/scripts/wine-exec;--buffer-output")
