# Dependencies of the Windows build, all from Debian's packages and under the names the Linux
# build finds them by, so the targets link the same way on both:
# - nlohmann-json, spdlog and fmt: the host's headers, through a folder of links (never the whole
#   host include folder: glibc's headers there break the mingw build); fmt header-only, spdlog
#   compiled once in a source file of its own;
# - cpp-httplib: the single header from Debian's source package (scripts/setup-windows.sh fetches
#   it), split here into declarations and one source file, as its own split script does.

set(QEL_HOST_INCLUDE_DIR /usr/include
    CACHE PATH "Host folder holding the nlohmann, spdlog and fmt headers")
set(QEL_HTTPLIB_HEADER ${PROJECT_SOURCE_DIR}/build-win/third_party/httplib/httplib.h
    CACHE FILEPATH "The full single-file httplib.h from the cpp-httplib source package")

set(QEL_HOST_LINKS ${PROJECT_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${QEL_HOST_LINKS})
foreach(folder nlohmann spdlog fmt)
    if(NOT EXISTS ${QEL_HOST_INCLUDE_DIR}/${folder})
        message(FATAL_ERROR "${QEL_HOST_INCLUDE_DIR}/${folder} is missing: run scripts/setup.sh")
    endif()
    file(CREATE_LINK ${QEL_HOST_INCLUDE_DIR}/${folder} ${QEL_HOST_LINKS}/${folder} SYMBOLIC)
endforeach()

if(NOT EXISTS ${QEL_HTTPLIB_HEADER})
    message(FATAL_ERROR "${QEL_HTTPLIB_HEADER} is missing: run scripts/setup-windows.sh")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QEL_HTTPLIB_HEADER})
file(READ ${QEL_HTTPLIB_HEADER} httplib_text)
set(httplib_border
    "// ----------------------------------------------------------------------------")
string(LENGTH "${httplib_border}" border_length)
string(FIND "${httplib_text}" "${httplib_border}" impl_border)
string(FIND "${httplib_text}" "${httplib_border}" tail_border REVERSE)
if(impl_border EQUAL -1 OR impl_border EQUAL tail_border)
    message(FATAL_ERROR "${QEL_HTTPLIB_HEADER} has no implementation part to split off")
endif()
math(EXPR impl_start "${impl_border} + ${border_length}")
math(EXPR impl_length "${tail_border} - ${impl_start}")
math(EXPR tail_start "${tail_border} + ${border_length}")
string(SUBSTRING "${httplib_text}" 0 ${impl_border} httplib_head)
string(SUBSTRING "${httplib_text}" ${impl_start} ${impl_length} httplib_impl)
string(SUBSTRING "${httplib_text}" ${tail_start} -1 httplib_tail)
string(REPLACE "inline " "" httplib_impl "${httplib_impl}")
set(QEL_HTTPLIB_DIR ${PROJECT_BINARY_DIR}/httplib)
# Written through configure_file so an unchanged split does not rebuild everything.
file(WRITE ${QEL_HTTPLIB_DIR}/staged/httplib.h "${httplib_head}${httplib_tail}")
file(WRITE ${QEL_HTTPLIB_DIR}/staged/httplib.cc
     "#include \"httplib.h\"\nnamespace httplib {\n${httplib_impl}\n}  // namespace httplib\n")
configure_file(${QEL_HTTPLIB_DIR}/staged/httplib.h ${QEL_HTTPLIB_DIR}/include/httplib.h COPYONLY)
configure_file(${QEL_HTTPLIB_DIR}/staged/httplib.cc ${QEL_HTTPLIB_DIR}/httplib.cc COPYONLY)
unset(httplib_text)
unset(httplib_head)
unset(httplib_impl)
unset(httplib_tail)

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

add_library(qel_httplib STATIC ${QEL_HTTPLIB_DIR}/httplib.cc)
target_include_directories(qel_httplib SYSTEM PUBLIC ${QEL_HTTPLIB_DIR}/include)
target_link_libraries(qel_httplib PUBLIC ws2_32)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE qel_httplib)
