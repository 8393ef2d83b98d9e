# Dependencies of the Windows build, all from Debian's packages and under the names the Linux
# build finds them by, so the targets link the same way on both:
# - nlohmann-json, spdlog, fmt and Boost (Beast and Asio, header-only): the host's headers,
#   through a folder of links (never the whole host include folder: glibc's headers there break
#   the mingw build); fmt header-only, spdlog compiled once in a source file of its own;
# - zlib: mingw-w64's own build of it (libz-mingw-w64-dev), linked statically;
# - SQLite: the amalgamation that scripts/setup-windows.sh makes from Debian's source package,
#   compiled here.

set(QEL_HOST_INCLUDE_DIR /usr/include
    CACHE PATH "Host folder holding the nlohmann, spdlog, fmt and boost headers")

set(QEL_HOST_LINKS ${PROJECT_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${QEL_HOST_LINKS})
foreach(folder nlohmann spdlog fmt boost)
    if(NOT EXISTS ${QEL_HOST_INCLUDE_DIR}/${folder})
        message(FATAL_ERROR "${QEL_HOST_INCLUDE_DIR}/${folder} is missing: run scripts/setup.sh")
    endif()
    file(CREATE_LINK ${QEL_HOST_INCLUDE_DIR}/${folder} ${QEL_HOST_LINKS}/${folder} SYMBOLIC)
endforeach()

# Every Windows target: Windows 10 API level, no min/max macros, and object files past COFF's
# section limit (the big headers need it).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
add_compile_options(-Wa,-mbig-obj)
# GCC 12 reports impossible overlaps in libstdc++'s "text" + std::string at -O2 (GCC bug 105651),
# but only in the Windows build's inlining.
add_compile_options(-Wno-restrict)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${QEL_HOST_LINKS})

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${QEL_HOST_LINKS})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(qel_spdlog STATIC ${PROJECT_SOURCE_DIR}/cmake/windows/spdlog_impl.cpp)
target_include_directories(qel_spdlog SYSTEM PUBLIC ${QEL_HOST_LINKS})
# Log lines end in a line feed as elsewhere: the console starts a new line on it, and the
# console output is then byte for byte the same on every platform.
target_compile_definitions(qel_spdlog PUBLIC SPDLOG_COMPILED_LIB FMT_HEADER_ONLY
                                             "SPDLOG_EOL=\"\\n\"")
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE qel_spdlog)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${QEL_HOST_LINKS})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

set(QEL_SQLITE_DIR ${PROJECT_SOURCE_DIR}/build-win/third_party/sqlite
    CACHE PATH "sqlite3.c and sqlite3.h made from Debian's sqlite3 source package")
if(NOT EXISTS ${QEL_SQLITE_DIR}/sqlite3.c)
    message(FATAL_ERROR "${QEL_SQLITE_DIR}/sqlite3.c is missing: run scripts/setup-windows.sh")
endif()
enable_language(C)
add_library(qel_sqlite STATIC ${QEL_SQLITE_DIR}/sqlite3.c)
target_include_directories(qel_sqlite SYSTEM PUBLIC ${QEL_SQLITE_DIR})
# As Debian builds it for Linux, less what a program of ours never uses.
target_compile_definitions(qel_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
                                              SQLITE_ENABLE_COLUMN_METADATA)
target_compile_options(qel_sqlite PRIVATE -w)
add_library(PkgConfig::SQLITE INTERFACE IMPORTED)
target_link_libraries(PkgConfig::SQLITE INTERFACE qel_sqlite)
